// Project files end to end, in headless Chromium against the real executable: the file tree's
// operations and paste, a GBK file edited and saved by itself, an outside append during an edit,
// the image, PDF, Word and OpenDocument views, the Markdown preview against hostile HTML, the
// quick search, files dropped in from the desktop, the marquee, and places opened from a request
// or a terminal link.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import JSZip from "jszip";
import { launchBrowser, openNewProject, openNewTerminal, startMivora, stopMivoraKeepingLog, terminalSelector, typeLine, waitForRow, waitUntil } from "./harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const WAIT = { timeoutMs: 60_000, intervalMs: 100 };

// "中文测试内容" in GBK, then ASCII: not valid UTF-8, so the file opens as GBK.
const GBK_LINE = Buffer.from([0xd6, 0xd0, 0xce, 0xc4, 0xb2, 0xe2, 0xca, 0xd4, 0xc4, 0xda, 0xc8, 0xdd]);
const decodeGbk = (bytes) => new TextDecoder("gbk").decode(bytes);

// A 1 x 1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

function minimalPdf(text) {
    const objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        null,
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ];
    const stream = `BT /F1 18 Tf 40 100 Td (${text}) Tj ET`;
    objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
    let body = "%PDF-1.4\n";
    const offsets = [];
    objects.forEach((object, index) => {
        offsets.push(body.length);
        body += `${index + 1} 0 obj\n${object}\nendobj\n`;
    });
    const xref = body.length;
    body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((offset) => `${String(offset).padStart(10, "0")} 00000 n \n`).join("")}`;
    body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return Buffer.from(body, "latin1");
}

async function minimalDocx(text) {
    const zip = new JSZip();
    zip.file("[Content_Types].xml", `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`);
    zip.file("_rels/.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`);
    zip.file("word/document.xml", `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:body></w:document>`);
    return zip.generateAsync({ type: "nodebuffer" });
}

// An OpenDocument text as a converter writes it: the stored mimetype first, then the content.
async function convertedOdt(text) {
    const zip = new JSZip();
    zip.file("mimetype", "application/vnd.oasis.opendocument.text", { compression: "STORE" });
    zip.file("META-INF/manifest.xml", `<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>`);
    zip.file("content.xml", `<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3"><office:body><office:text><text:h text:outline-level="1">Converted</text:h><text:p>${text}</text:p></office:text></office:body></office:document-content>`);
    return zip.generateAsync({ type: "nodebuffer" });
}

const XSS_MARKDOWN = [
    "# Notes",
    "",
    "<div onclick=\"window.__xss=1\"><script>window.__xss=2</script>plain text</div>",
    "",
    "<img src=x onerror=\"window.__xss=3\">",
    "",
    "<a href=\"jav&#x09;ascript:window.__xss=4\">link one</a> <a href=\"%6Aavascript:window.__xss=5\">link two</a>",
    "",
    "<iframe srcdoc=\"<script>parent.__xss=6</script>\"></iframe><svg onload=\"window.__xss=7\"></svg>",
    "",
    "<details open ontoggle=\"window.__xss=8\">x</details>",
    "",
    "```mermaid",
    "graph TD; A[\"<img src=x onerror=window.__xss=9>\"]-->B",
    "```",
].join("\n");

describe("project files", () => {
    let app;
    let browser;
    let page;
    let folder;

    before(async () => {
        app = await startMivora();
        browser = await launchBrowser();
        ({ page, folder } = await openNewProject(app, browser, "files"));
        fs.mkdirSync(path.join(folder, "src", "deep"), { recursive: true });
        fs.writeFileSync(path.join(folder, "src", "deep", "findme-module.ts"), "export const found = 1;\n");
        fs.writeFileSync(path.join(folder, "gbk.txt"), Buffer.concat([GBK_LINE, Buffer.from("\nline two\n")]));
        fs.writeFileSync(path.join(folder, "picture.png"), PNG);
        fs.writeFileSync(path.join(folder, "paper.pdf"), minimalPdf("Hello PDF"));
        fs.writeFileSync(path.join(folder, "letter.docx"), await minimalDocx("Word body text"));
        fs.writeFileSync(path.join(folder, "converted.odt"), await convertedOdt("OpenDocument body text"));
        fs.writeFileSync(path.join(folder, "notes.md"), XSS_MARKDOWN);
        fs.mkdirSync(path.join(folder, "src", "deep", "a", "b", "c"), { recursive: true });
        fs.writeFileSync(path.join(folder, "src", "deep", "a", "b", "c", "far-away.ts"), Array.from({ length: 60 }, (_, index) => `export const line${index + 1} = ${index + 1};`).join("\n") + "\n");
        fs.writeFileSync(path.join(folder, "old.doc"), Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0]));
        await page.locator('.mivora-sidebar-tab[data-section="project"]').click();
        await page.locator('[data-action="refresh-tree"]').click();
        await page.locator('[role="treeitem"][data-path$="/gbk.txt"]').waitFor({ timeout: 60_000 });
    }, TIMEOUT);

    after(async () => {
        await browser?.close();
        if (app) await stopMivoraKeepingLog(app, "project_files");
    });

    const row = (name) => page.locator(`[role="treeitem"][data-path="${path.join(folder, name)}"]`);
    const shownTab = () => page.locator('.mivora-tab-content[data-tab-kind="file"]:visible');

    test("a GBK file is edited, saves itself in GBK, and an outside append during an edit shows the banner and loses nothing", TIMEOUT, async () => {
        await row("gbk.txt").click();
        const view = shownTab().locator('.app-file-view[data-file-kind="text"]');
        await view.waitFor({ timeout: 60_000 });
        assert.equal(await view.getAttribute("data-encoding"), "gbk");
        const editor = shownTab().locator('.app-monaco-editor[data-ready="true"]');
        await editor.waitFor({ timeout: 60_000 });
        await editor.locator(".view-lines").getByText("中文测试内容").waitFor({ timeout: 60_000 });
        await editor.locator(".view-lines").click();
        await page.keyboard.press("Control+End");
        await page.keyboard.type("追加ABC");
        const file = path.join(folder, "gbk.txt");
        await waitUntil(() => decodeGbk(fs.readFileSync(file)).includes("追加ABC") || undefined, { ...WAIT, what: "the automatic save" });
        const bytes = fs.readFileSync(file);
        assert.ok(bytes.subarray(0, GBK_LINE.length).equals(GBK_LINE), "the untouched text keeps its GBK bytes");
        assert.equal(decodeGbk(bytes), "中文测试内容\nline two\n追加ABC");
        await waitUntil(async () => ((await view.getAttribute("data-dirty")) === "false" ? true : undefined), { ...WAIT, what: "the document to be clean" });

        // The user types; an agent appends to the file before the automatic save runs.
        await page.keyboard.type("XYZ");
        fs.appendFileSync(file, Buffer.from("\nagent line\n"));
        const banner = shownTab().locator('[data-banner="conflict"]');
        await banner.waitFor({ timeout: 60_000 });
        assert.ok(decodeGbk(fs.readFileSync(file)).endsWith("agent line\n"), "the append stays on disk");
        assert.ok(!decodeGbk(fs.readFileSync(file)).includes("XYZ"), "the typed text was not written over it");
        await editor.locator(".view-lines").getByText("追加ABCXYZ").waitFor({ timeout: 60_000 });
        await banner.locator('[data-action="reload-from-disk"]').click();
        await editor.locator(".view-lines").getByText("agent line").waitFor({ timeout: 60_000 });
        await banner.waitFor({ state: "detached", timeout: 60_000 });
    });

    test("the tree creates, renames, copies and pastes, and deletes into the trash", TIMEOUT, async () => {
        const tree = page.locator('[role="tree"]');
        await row("src").click();
        await page.locator('[data-action="new-file"]').click();
        await page.locator(".mivora-explorer-input").fill("created.txt");
        await page.locator(".mivora-explorer-input").press("Enter");
        const created = path.join(folder, "src", "created.txt");
        await waitUntil(() => fs.existsSync(created) || undefined, { ...WAIT, what: "the new file" });
        await row("src/created.txt").waitFor({ timeout: 60_000 });

        await row("src/created.txt").click();
        await tree.press("F2");
        await page.locator(".mivora-explorer-input").fill("renamed.txt");
        await page.locator(".mivora-explorer-input").press("Enter");
        await waitUntil(() => (fs.existsSync(path.join(folder, "src", "renamed.txt")) && !fs.existsSync(created)) || undefined, { ...WAIT, what: "the rename" });

        await row("src/renamed.txt").click();
        await tree.press("Control+c");
        await row("src/deep").click();
        await tree.press("Control+v");
        await waitUntil(() => fs.existsSync(path.join(folder, "src", "deep", "renamed.txt")) || undefined, { ...WAIT, what: "the pasted copy" });
        assert.ok(fs.existsSync(path.join(folder, "src", "renamed.txt")), "a copy leaves the source");

        await row("src/renamed.txt").click();
        await tree.press("Delete");
        await page.locator(".ant-modal-confirm-btns .ant-btn-dangerous").click();
        await waitUntil(() => !fs.existsSync(path.join(folder, "src", "renamed.txt")) || undefined, { ...WAIT, what: "the delete" });
        assert.ok(fs.existsSync(path.join(app.dirs.data, "Trash", "files", "renamed.txt")), "the deleted file went to the trash");
    });

    test("images, PDFs, Word and OpenDocument files show; a legacy format offers the system application", TIMEOUT, async () => {
        await row("picture.png").click();
        const image = shownTab().locator(".app-file-image img");
        await image.waitFor({ timeout: 60_000 });
        assert.match(await image.getAttribute("src"), /^data:image\/png;base64,/);
        await waitUntil(() => image.evaluate((element) => (element.complete && element.naturalWidth === 1) || undefined), { ...WAIT, what: "the image to decode" });

        await row("paper.pdf").click();
        const pages = shownTab().locator('.app-pdf-pages[data-pages="1"]');
        await pages.waitFor({ timeout: 60_000 });
        await waitUntil(() => pages.locator("canvas").evaluate((canvas) => {
            if (canvas.width === 0) return undefined;
            const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
            for (let index = 0; index < data.length; index += 4) if (data[index + 3] !== 0 && data[index] < 128) return true; // dark ink drawn
            return undefined;
        }), { ...WAIT, what: "the PDF page to be drawn" });

        await row("letter.docx").click();
        await shownTab().locator(".app-office-word").getByText("Word body text").waitFor({ timeout: 60_000 });

        await row("converted.odt").click();
        await shownTab().locator(".app-office-odt").getByText("OpenDocument body text").waitFor({ timeout: 60_000 });

        await row("old.doc").click();
        const notice = shownTab().locator('[data-office-notice="unsupported"]');
        await notice.waitFor({ timeout: 60_000 });
        assert.ok((await notice.locator("button").count()) === 1);
    });

    test("hostile HTML in Markdown runs no script, and the diagram draws", TIMEOUT, async () => {
        await row("notes.md").click();
        const article = shownTab().locator(".app-file-markdown");
        await article.getByText("plain text").waitFor({ timeout: 60_000 });
        await shownTab().locator(".app-mermaid-drawing svg, .app-mermaid-failed").first().waitFor({ timeout: 60_000 });
        await article.getByText("link one").click();
        await article.getByText("link two").click();
        await article.getByText("plain text").click();
        await page.waitForTimeout(500);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        assert.equal(await article.locator("script, iframe, svg[onload], [onclick], [onerror], [ontoggle]").count(), 0);
        const hrefs = await article.locator("a").evaluateAll((links) => links.map((link) => link.getAttribute("href")));
        assert.ok(hrefs.every((href) => href === null || !/script/i.test(decodeURIComponent(href))), `no script address: ${hrefs}`);
    });

    test("the quick search finds a file by name and opens it", TIMEOUT, async () => {
        await page.locator('[data-action="quick-search"]').click();
        const input = page.locator("[data-quick-search-input]");
        await input.waitFor({ timeout: 60_000 });
        await input.fill("findme");
        const result = page.locator(`.mivora-quick-search-list [data-path="${path.join(folder, "src", "deep", "findme-module.ts")}"]`);
        await result.waitFor({ timeout: 60_000 });
        await input.press("Enter");
        await shownTab().locator(".view-lines").getByText("export const found").waitFor({ timeout: 60_000 });
        assert.deepEqual(page.errors.filter((text) => !text.startsWith("console:")), []);
    });

    test("a file dropped from the desktop is copied in through the dialog, and a marquee selects the rows it crosses", TIMEOUT, async () => {
        const outside = path.join(app.dirs.root, "outside");
        fs.mkdirSync(outside, { recursive: true });
        const source = path.join(outside, "drop me.txt");
        fs.writeFileSync(source, "from the desktop\n");
        await row("src").waitFor({ timeout: 60_000 });
        await page.evaluate(([selector, uri]) => {
            const target = document.querySelector(selector);
            const transfer = new DataTransfer();
            transfer.setData("text/uri-list", uri);
            target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: transfer }));
            target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
        }, [`[role="treeitem"][data-path="${path.join(folder, "src")}"]`, `file://${encodeURI(source)}`]);
        const dialog = page.locator('[data-dialog="external-copy"]');
        await dialog.waitFor({ timeout: 60_000 });
        assert.equal(await dialog.locator('[data-field="destination"]').inputValue(), path.join(folder, "src"));
        await dialog.locator('[data-field="name"]').fill("dropped.txt");
        await page.locator(".ant-modal-footer .ant-btn-primary").click();
        const copied = path.join(folder, "src", "dropped.txt");
        // The copy's target is created first and filled after: wait for its whole content.
        await waitUntil(() => (fs.existsSync(copied) && fs.readFileSync(copied, "utf8") === "from the desktop\n") || undefined, { ...WAIT, what: "the copied file" });
        assert.ok(fs.existsSync(source), "the source stays where it was");
        await dialog.waitFor({ state: "detached", timeout: 60_000 });
        // The copied file's row comes with the folder's next listing; the rows are measured after it,
        // or a late row would move them under the drag.
        await row("src/dropped.txt").waitFor({ timeout: 60_000 });

        // A marquee from the empty space below the rows up into the second row selects every row
        // on the way.
        const tree = page.locator('[role="tree"]');
        const box = await tree.boundingBox();
        const rows = page.locator('[role="treeitem"]');
        const count = await rows.count();
        const last = await rows.nth(count - 1).boundingBox();
        const second = await rows.nth(1).boundingBox();
        assert.ok(last.y + last.height + 8 < box.y + box.height, "the tree has empty space below its rows");
        await page.mouse.move(box.x + 40, last.y + last.height + 6);
        await page.mouse.down();
        await page.mouse.move(box.x + 60, second.y + second.height / 2, { steps: 8 });
        let selected = 0;
        await waitUntil(async () => {
            selected = await page.locator('[role="treeitem"][aria-selected="true"]').count();
            return selected === count - 1 ? true : undefined;
        }, { ...WAIT, what: `the marquee selection of ${count - 1} rows` }).catch(async (error) => {
            throw new Error(`${error.message}; ${selected} selected of ${await rows.count()} rows`);
        });
        await page.mouse.up();
        await page.locator('[data-marquee="true"]').waitFor({ state: "detached", timeout: 60_000 });
    });

    test("a place asked for opens the file there, a deep path's breadcrumb collapses, and a PDF shows its reading progress", TIMEOUT, async () => {
        const far = path.join(folder, "src", "deep", "a", "b", "c", "far-away.ts");
        // Asked for before the file has a view: the request waits for it.
        await page.evaluate((file) => window.dispatchEvent(new CustomEvent("mivora:file-navigation", { detail: { path: file, lineNumber: 40, startColumn: 14, endLineNumber: 40, endColumn: 20 } })), far);
        await page.locator('[data-action="quick-search"]').click();
        const input = page.locator("[data-quick-search-input]");
        await input.waitFor({ timeout: 60_000 });
        await input.fill("far-away");
        await page.locator(`.mivora-quick-search-list [data-path="${far}"]`).waitFor({ timeout: 60_000 });
        await input.press("Enter");
        const editor = shownTab().locator('.app-monaco-editor[data-ready="true"]');
        await editor.waitFor({ timeout: 60_000 });
        const activeLine = editor.locator(".line-numbers.active-line-number");
        await waitUntil(async () => ((await activeLine.textContent().catch(() => null))?.trim() === "40" ? true : undefined), { ...WAIT, what: "the editor at line 40" });
        await editor.locator(".selected-text").first().waitFor({ timeout: 60_000 });

        // Asked for while the file is shown: the view moves at once.
        await page.evaluate((file) => window.dispatchEvent(new CustomEvent("mivora:file-navigation", { detail: { path: file, lineNumber: 7 } })), far);
        await waitUntil(async () => ((await activeLine.textContent().catch(() => null))?.trim() === "7" ? true : undefined), { ...WAIT, what: "the editor at line 7" });

        // src / deep / a / b / c / far-away.ts: the first, a menu of the middle, and the last two.
        const crumbs = shownTab().locator(".app-file-breadcrumb > button");
        await waitUntil(async () => ((await crumbs.count()) === 4 ? true : undefined), { ...WAIT, what: "the collapsed breadcrumb" });
        assert.deepEqual(await crumbs.allTextContents(), ["src", "…", "c", "far-away.ts"]);
        await shownTab().locator('[data-breadcrumb="hidden"]').click();
        await page.locator(".ant-dropdown-menu-item").getByText("deep", { exact: true }).click();
        await page.locator(`[role="treeitem"][data-path="${path.join(folder, "src", "deep")}"][aria-selected="true"]`).waitFor({ timeout: 60_000 });

        await row("paper.pdf").click();
        const progress = shownTab().locator(".app-reading-progress");
        await progress.waitFor({ timeout: 60_000 });
        assert.equal(await progress.getAttribute("aria-valuenow"), "100", "a page that fits is read in full");
    });

    test("a file link printed in a terminal opens the file in an editor tab at its line", TIMEOUT, async () => {
        await page.locator('.mivora-sidebar-tab[data-section="sessions"]').click();
        const sessionId = await openNewTerminal(page);
        const link = "src/deep/a/b/c/far-away.ts:25:3";
        await typeLine(page, sessionId, `echo ${link}`);
        await waitForRow(page, sessionId, new RegExp(`^${link.replace(/[.]/g, "\\.")}$`), { timeoutMs: 60_000 });
        const point = async () =>
            page.evaluate(([selector, text]) => {
                for (const row of document.querySelectorAll(`${selector} .xterm-rows > div`)) {
                    if ((row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd() !== text) continue;
                    // The fifth character's box, inside the link.
                    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
                    let offset = 4;
                    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
                        const length = node.textContent.length;
                        if (offset < length) {
                            const range = document.createRange();
                            range.setStart(node, offset);
                            range.setEnd(node, offset + 1);
                            const rect = range.getBoundingClientRect();
                            return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
                        }
                        offset -= length;
                    }
                }
                return null;
            }, [terminalSelector(sessionId), link]);
        const editor = () => page.locator('.mivora-tab-content[data-tab-kind="file"]:visible .app-monaco-editor[data-ready="true"] .line-numbers.active-line-number');
        await waitUntil(async () => {
            if ((await editor().textContent().catch(() => null))?.trim() === "25") return true;
            const at = await point();
            if (at === null) return undefined;
            await page.mouse.move(at.x, at.y);
            await page.waitForTimeout(300);
            await page.keyboard.down("Control");
            await page.mouse.click(at.x, at.y);
            await page.keyboard.up("Control");
            await page.waitForTimeout(700);
            return undefined;
        }, { timeoutMs: 90_000, intervalMs: 200, what: "the linked file at line 25" });
        assert.equal(await page.locator('.mivora-tab-content[data-tab-kind="file"]:visible .app-file-view').getAttribute("data-file-kind"), "text");
        await page.locator('.mivora-sidebar-tab[data-section="project"]').click();
    });

    test("a project's icon is chosen in the editor, and a new project is created from the switcher", TIMEOUT, async () => {
        await page.locator('[data-action="project-switcher"]').click();
        await page.locator('[data-action="edit-project-icon"]').click();
        const dialog = page.locator('[data-dialog="project-icon-editor"]');
        await dialog.locator(".ant-radio-button-wrapper").nth(2).click(); // emoji
        await dialog.locator(".mivora-icon-emoji").fill("ab");
        await page.locator(".ant-modal-footer .ant-btn-primary").click();
        await dialog.locator('[role="alert"]').waitFor({ timeout: 60_000 });
        await dialog.locator(".mivora-icon-emoji").fill("🚀");
        await page.locator(".ant-modal-footer .ant-btn-primary").click();
        await page.locator('[data-action="project-switcher"] .mivora-project-avatar[data-icon-kind="emoji"]').getByText("🚀").waitFor({ timeout: 60_000 });

        // Creating a project from the switcher: the folder is made inside the chosen location.
        await page.locator('[data-action="project-switcher"]').click();
        await page.locator('[data-action="switcher-create-project"]').click();
        await page.locator('input[name="createLocation"]').fill(app.dirs.root);
        await page.locator('input[name="createName"]').fill("made-here");
        await page.locator('[data-action="confirm-create-project"]').click();
        const made = path.join(app.dirs.root, "made-here");
        await waitUntil(() => fs.existsSync(made) || undefined, { ...WAIT, what: "the new project folder" });
        assert.ok(fs.statSync(made).isDirectory());
    });
});
