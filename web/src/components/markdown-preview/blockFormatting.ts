// The block editor's formatting actions on a text area's value and selection. Each returns the new
// value and the range to select afterwards (the inserted text, or the inner text for wrappers).

export type FormatAction = "heading" | "bold" | "italic" | "code" | "link" | "bulletList" | "orderedList";

export interface FormatResult {
    value: string;
    selectionStart: number;
    selectionEnd: number;
}

function wrap(value: string, start: number, end: number, marker: string): FormatResult {
    const inner = value.slice(start, end) || "text";
    const next = value.slice(0, start) + marker + inner + marker + value.slice(end);
    return { value: next, selectionStart: start + marker.length, selectionEnd: start + marker.length + inner.length };
}

function prefixLines(value: string, start: number, end: number, prefix: (index: number) => string): FormatResult {
    const selected = value.slice(start, end) || "list item";
    const inserted = selected.split("\n").map((line, index) => prefix(index) + line).join("\n");
    return { value: value.slice(0, start) + inserted + value.slice(end), selectionStart: start, selectionEnd: start + inserted.length };
}

export function applyFormat(value: string, start: number, end: number, action: FormatAction): FormatResult {
    switch (action) {
        case "heading": {
            const inserted = `## ${value.slice(start, end) || "Heading"}`;
            return { value: value.slice(0, start) + inserted + value.slice(end), selectionStart: start, selectionEnd: start + inserted.length };
        }
        case "bold":
            return wrap(value, start, end, "**");
        case "italic":
            return wrap(value, start, end, "*");
        case "code":
            return wrap(value, start, end, "`");
        case "link": {
            const text = value.slice(start, end) || "link text";
            const inserted = `[${text}](url)`;
            const urlStart = start + text.length + 3;
            return { value: value.slice(0, start) + inserted + value.slice(end), selectionStart: urlStart, selectionEnd: urlStart + 3 };
        }
        case "bulletList":
            return prefixLines(value, start, end, () => "- ");
        case "orderedList":
            return prefixLines(value, start, end, (index) => `${index + 1}. `);
    }
}
