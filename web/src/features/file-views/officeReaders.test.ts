// @vitest-environment jsdom
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { columnIndex, officeViewerFor, parseCsv, readOdt, readPresentation, readSpreadsheet } from "./officeReaders";

async function zip(files: Record<string, string>): Promise<Uint8Array> {
    const archive = new JSZip();
    for (const [name, text] of Object.entries(files)) archive.file(name, text);
    return archive.generateAsync({ type: "uint8array" });
}

const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

describe("Office readers", () => {
    it.each([["docx", "word"], ["dotx", "word"], ["xlsx", "sheet"], ["xlsm", "sheet"], ["ods", "sheet"], ["csv", "sheet"], ["pptx", "slides"], ["odp", "slides"], ["odt", "odt"], ["doc", "unsupported"], ["xls", "unsupported"], ["ppt", "unsupported"], ["rtf", "unsupported"], ["xlsb", "unsupported"]])("%s → %s", (extension, viewer) => {
        expect(officeViewerFor(extension)).toBe(viewer);
    });

    it("reads an xlsx's shared, inline and boolean cells at their columns, and skips a sheet whose target climbs out", async () => {
        const bytes = await zip({
            "xl/workbook.xml": `<workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Evil" sheetId="2" r:id="rId2"/></sheets></workbook>`,
            "xl/_rels/workbook.xml.rels": `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="../../outside.xml"/></Relationships>`,
            "xl/sharedStrings.xml": `<sst xmlns="${MAIN}"><si><t>名前</t></si><si><r><t>split </t></r><r><t>run</t></r></si></sst>`,
            "xl/worksheets/sheet1.xml": `<worksheet xmlns="${MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row><row r="2"><c r="B2"><v>42</v></c><c r="C2" t="b"><v>1</v></c><c r="D2" t="inlineStr"><is><t>inline</t></is></c></row></sheetData></worksheet>`,
        });
        const sheets = await readSpreadsheet(bytes, "xlsx");
        expect(sheets).toEqual([{ name: "Data", rows: [["名前", "", "split run"], ["", "42", "TRUE", "inline"]] }]);
    });

    it("reads an ods with repeated cells", async () => {
        const bytes = await zip({
            "content.xml": `<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet><table:table table:name="T"><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2"><text:p>b</text:p></table:table-cell><table:table-cell table:number-columns-repeated="1000"/></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>`,
        });
        expect(await readSpreadsheet(bytes, "ods")).toEqual([{ name: "T", rows: [["a", "b", "b"]] }]);
    });

    it("reads slides in number order and odt paragraphs", async () => {
        const slide = (text: string) => `<p:sld xmlns:p="p" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:p><a:r><a:t>${text}</a:t></a:r></a:p><a:p><a:r><a:t>body</a:t></a:r></a:p></p:sld>`;
        const pptx = await zip({ "ppt/slides/slide10.xml": slide("Ten"), "ppt/slides/slide2.xml": slide("Two") });
        expect((await readPresentation(pptx, "pptx")).map((entry) => entry.paragraphs)).toEqual([["Two", "body"], ["Ten", "body"]]);
        const odt = await zip({
            "content.xml": `<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text><text:h>Title</text:h><text:p>Para <text:span>one</text:span></text:p><text:list><text:list-item><text:p>item</text:p></text:list-item></text:list></office:text></office:body></office:document-content>`,
        });
        expect(await readOdt(odt)).toEqual([{ heading: true, text: "Title" }, { heading: false, text: "Para one" }, { heading: false, text: "item" }]);
    });

    it("parses CSV quoting and refuses damaged packages", async () => {
        expect(parseCsv("\ufeffa,\"b,c\",\"d \"\"q\"\"\"\r\n1,2\n")).toEqual([["a", "b,c", "d \"q\""], ["1", "2"]]);
        expect(columnIndex("AB12")).toBe(27);
        await expect(readSpreadsheet(new Uint8Array([80, 75, 3, 4, 0]), "xlsx")).rejects.toThrow();
    });
});
