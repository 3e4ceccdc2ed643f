// Readers for the Office formats the page shows itself: spreadsheets (xlsx, xlsm, ods, csv) as
// tables, presentations (pptx, ppsx, odp) as slides of text, and OpenDocument text (odt) as
// paragraphs. Word-processing files in the Office Open format go to the Word viewer library;
// formats none of these read (doc, xls, ppt, rtf, xlsb, dot) get a notice.
import JSZip from "jszip";

export type OfficeViewer = "word" | "sheet" | "slides" | "odt" | "unsupported";

export function officeViewerFor(extension: string): OfficeViewer {
    switch (extension) {
        case "docx":
        case "dotx":
            return "word";
        case "xlsx":
        case "xlsm":
        case "ods":
        case "csv":
            return "sheet";
        case "pptx":
        case "ppsx":
        case "odp":
            return "slides";
        case "odt":
            return "odt";
        default:
            return "unsupported";
    }
}

export interface Sheet {
    name: string;
    rows: string[][];
}

export interface Slide {
    paragraphs: string[];
}

const MAX_ROWS = 5_000;
const MAX_COLUMNS = 200;

function parseXml(text: string): Document {
    const document = new DOMParser().parseFromString(text, "application/xml");
    if (document.getElementsByTagName("parsererror").length > 0) throw new Error("The document's XML is damaged");
    return document;
}

const byLocalName = (root: Document | Element, name: string) => [...root.getElementsByTagNameNS("*", name)];

async function zipText(zip: JSZip, path: string): Promise<string | null> {
    const file = zip.file(path);
    return file === null ? null : file.async("string");
}

/** "B3" → column index 1. */
export function columnIndex(reference: string): number {
    const letters = /^[A-Z]+/.exec(reference.toUpperCase())?.[0] ?? "A";
    let index = 0;
    for (const letter of letters) index = index * 26 + (letter.charCodeAt(0) - 64);
    return index - 1;
}

/** A CSV text as rows (quotes, doubled quotes, CR LF). */
export function parseCsv(text: string): string[][] {
    const rows: string[][] = [];
    let row: string[] = [];
    let cell = "";
    let quoted = false;
    const body = text.startsWith("\ufeff") ? text.slice(1) : text;
    for (let index = 0; index < body.length; index += 1) {
        const char = body[index];
        if (quoted) {
            if (char === "\"" && body[index + 1] === "\"") {
                cell += "\"";
                index += 1;
            } else if (char === "\"") quoted = false;
            else cell += char;
        } else if (char === "\"" && cell === "") quoted = true;
        else if (char === ",") {
            row.push(cell);
            cell = "";
        } else if (char === "\n" || char === "\r") {
            if (char === "\r" && body[index + 1] === "\n") index += 1;
            row.push(cell);
            rows.push(row);
            row = [];
            cell = "";
            if (rows.length >= MAX_ROWS) return rows;
        } else cell += char;
    }
    if (cell !== "" || row.length > 0) {
        row.push(cell);
        rows.push(row);
    }
    return rows;
}

async function readXlsx(zip: JSZip): Promise<Sheet[]> {
    const shared: string[] = [];
    const sharedText = await zipText(zip, "xl/sharedStrings.xml");
    if (sharedText !== null) {
        for (const item of byLocalName(parseXml(sharedText), "si")) shared.push(byLocalName(item, "t").map((t) => t.textContent ?? "").join(""));
    }
    const workbookText = await zipText(zip, "xl/workbook.xml");
    const relsText = await zipText(zip, "xl/_rels/workbook.xml.rels");
    if (workbookText === null) throw new Error("The workbook has no sheet list");
    const targets = new Map<string, string>();
    if (relsText !== null) {
        for (const rel of byLocalName(parseXml(relsText), "Relationship")) targets.set(rel.getAttribute("Id") ?? "", rel.getAttribute("Target") ?? "");
    }
    const sheets: Sheet[] = [];
    const entries = byLocalName(parseXml(workbookText), "sheet");
    for (const [position, entry] of entries.entries()) {
        const relation = entry.getAttribute("r:id") ?? [...entry.attributes].find((attribute) => attribute.localName === "id")?.value ?? "";
        let target = targets.get(relation) ?? `worksheets/sheet${position + 1}.xml`;
        target = target.replace(/^\/?xl\//, "").replace(/^\//, "");
        // Only parts inside the package's own folder: a target may not climb out.
        if (target.split("/").includes("..")) continue;
        const text = await zipText(zip, `xl/${target}`);
        if (text === null) continue;
        const rows: string[][] = [];
        for (const rowElement of byLocalName(parseXml(text), "row").slice(0, MAX_ROWS)) {
            const row: string[] = [];
            for (const cellElement of byLocalName(rowElement, "c")) {
                const column = columnIndex(cellElement.getAttribute("r") ?? "A");
                if (column >= MAX_COLUMNS) continue;
                const type = cellElement.getAttribute("t");
                const value = byLocalName(cellElement, "v")[0]?.textContent ?? "";
                let shown = value;
                if (type === "s") shown = shared[Number(value)] ?? "";
                else if (type === "inlineStr") shown = byLocalName(cellElement, "t").map((t) => t.textContent ?? "").join("");
                else if (type === "b") shown = value === "1" ? "TRUE" : "FALSE";
                while (row.length < column) row.push("");
                row[column] = shown;
            }
            rows.push(row);
        }
        sheets.push({ name: entry.getAttribute("name") ?? `Sheet${position + 1}`, rows });
    }
    return sheets;
}

const ODF_TABLE = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";

function odfText(element: Element): string {
    return byLocalName(element, "p").map((p) => p.textContent ?? "").join("\n");
}

async function readOds(zip: JSZip): Promise<Sheet[]> {
    const text = await zipText(zip, "content.xml");
    if (text === null) throw new Error("The spreadsheet has no content");
    const sheets: Sheet[] = [];
    for (const table of byLocalName(parseXml(text), "table")) {
        const rows: string[][] = [];
        for (const rowElement of byLocalName(table, "table-row")) {
            const repeatRows = Math.min(Number(rowElement.getAttributeNS(ODF_TABLE, "number-rows-repeated") ?? 1) || 1, 100);
            const row: string[] = [];
            for (const cell of [...rowElement.children].filter((child) => child.localName === "table-cell" || child.localName === "covered-table-cell")) {
                const repeat = Math.min(Number(cell.getAttributeNS(ODF_TABLE, "number-columns-repeated") ?? 1) || 1, MAX_COLUMNS);
                const value = odfText(cell);
                for (let count = 0; count < repeat && row.length < MAX_COLUMNS; count += 1) row.push(value);
            }
            while (row.length > 0 && row[row.length - 1] === "") row.pop();
            for (let count = 0; count < repeatRows && rows.length < MAX_ROWS; count += 1) rows.push(row);
        }
        while (rows.length > 0 && rows[rows.length - 1].length === 0) rows.pop();
        sheets.push({ name: table.getAttributeNS(ODF_TABLE, "name") ?? `Sheet${sheets.length + 1}`, rows });
    }
    return sheets;
}

export async function readSpreadsheet(bytes: Uint8Array, extension: string): Promise<Sheet[]> {
    if (extension === "csv") return [{ name: "CSV", rows: parseCsv(new TextDecoder("utf-8").decode(bytes)) }];
    const zip = await JSZip.loadAsync(bytes);
    return extension === "ods" ? readOds(zip) : readXlsx(zip);
}

export async function readPresentation(bytes: Uint8Array, extension: string): Promise<Slide[]> {
    const zip = await JSZip.loadAsync(bytes);
    if (extension === "odp") {
        const text = await zipText(zip, "content.xml");
        if (text === null) throw new Error("The presentation has no content");
        return byLocalName(parseXml(text), "page").map((page) => ({ paragraphs: byLocalName(page, "p").map((p) => p.textContent ?? "").filter((line) => line.trim() !== "") }));
    }
    const names = Object.keys(zip.files)
        .filter((name) => /^ppt\/slides\/slide\d+\.xml$/.test(name))
        .sort((a, b) => Number(/(\d+)\.xml$/.exec(a)![1]) - Number(/(\d+)\.xml$/.exec(b)![1]));
    const slides: Slide[] = [];
    for (const name of names) {
        const document = parseXml((await zipText(zip, name)) ?? "");
        const paragraphs = byLocalName(document, "p")
            .map((paragraph) => byLocalName(paragraph, "t").map((t) => t.textContent ?? "").join(""))
            .filter((line) => line.trim() !== "");
        slides.push({ paragraphs });
    }
    return slides;
}

export interface OdtBlock {
    heading: boolean;
    text: string;
}

export async function readOdt(bytes: Uint8Array): Promise<OdtBlock[]> {
    const zip = await JSZip.loadAsync(bytes);
    const text = await zipText(zip, "content.xml");
    if (text === null) throw new Error("The document has no content");
    const body = byLocalName(parseXml(text), "text")[0];
    if (body === undefined) return [];
    const blocks: OdtBlock[] = [];
    const walk = (element: Element) => {
        for (const child of element.children) {
            if (child.localName === "h" || child.localName === "p") blocks.push({ heading: child.localName === "h", text: child.textContent ?? "" });
            else walk(child);
        }
    };
    walk(body);
    return blocks;
}
