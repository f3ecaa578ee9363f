// The time of day as every line of the page shows it, whatever the language:
// 24-hour "HH:MM:SS", the form the engine stamps its log lines and chat
// records with, so page lines, engine lines and chat read alike (also after a
// reload, when the history comes back from the engine).

const two = (n: number) => String(n).padStart(2, '0');

export const timeOfDay = (d: Date): string => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
