// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const mermaid = { initialize: vi.fn(), render: vi.fn() };
vi.mock("mermaid", () => ({ default: mermaid }));
vi.mock("katex/dist/katex.min.css", () => ({}));

import { initI18n } from "../../i18n";
import { MarkdownPreview } from "./MarkdownPreview";
import { clearProjectImageCache } from "./projectImages";
import * as highlight from "./markdownHighlight";

beforeAll(() => {
    initI18n();
});

beforeEach(() => {
    invoke.mockReset();
    mermaid.initialize.mockReset();
    mermaid.render.mockReset();
    clearProjectImageCache();
});

afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
});

describe("MarkdownPreview, plain form", () => {
    it("shows the empty text when nothing renders", () => {
        const { container } = render(<MarkdownPreview content={"\n\n"} emptyText="Nothing here" />);
        expect(container.textContent).toBe("Nothing here");
    });

    it("shows a task item's box checked and read-only", () => {
        render(<MarkdownPreview content={"- [x] done\n- [ ] open"} />);
        const [done, open] = screen.getAllByRole("checkbox") as HTMLInputElement[];
        expect(done.checked).toBe(true);
        expect(done.readOnly).toBe(true);
        expect(open.checked).toBe(false);
    });

    it("gives a footnote referenced twice one number and lists only referenced definitions", () => {
        const { container } = render(<MarkdownPreview content={"a[^x] b[^y] c[^x]\n\n[^y]: why\n[^x]: ex\n[^z]: unused"} />);
        expect([...container.querySelectorAll("sup a")].map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
            ["[1]", "#markdown-footnote-x"], ["[2]", "#markdown-footnote-y"], ["[1]", "#markdown-footnote-x"],
        ]);
        expect([...container.querySelectorAll(".app-markdown-footnotes li")].map((li) => [li.id, li.textContent])).toEqual([
            ["markdown-footnote-x", "ex"], ["markdown-footnote-y", "why"],
        ]);
    });

    it("renders an HTML block without its script or handler", () => {
        const { container } = render(<MarkdownPreview content={"<div onclick=\"alert(1)\"><script>alert(1)</script>text</div>"} />);
        const html = container.querySelector(".app-markdown-html")!;
        expect(html.innerHTML).toBe("<div>text</div>");
    });

    it("routes clicks: project files open, other links go out, anchors scroll, no navigation", () => {
        const onOpenProjectPath = vi.fn();
        const onOpenExternalLink = vi.fn();
        const scroll = vi.fn();
        Element.prototype.scrollIntoView = scroll;
        render(
            <MarkdownPreview
                content={"# Setup\n\n[Guide](docs/guide.md#setup) [site](https://example.com) [top](#setup) `src/a.ts` www.example.org"}
                filePath="C:\\proj\\README.md"
                projectPath="C:\\proj"
                onOpenProjectPath={onOpenProjectPath}
                onOpenExternalLink={onOpenExternalLink}
            />,
        );
        const click = (name: string) => {
            const event = new MouseEvent("click", { bubbles: true, cancelable: true });
            screen.getByText(name).dispatchEvent(event);
            expect(event.defaultPrevented).toBe(true);
        };
        click("Guide");
        click("site");
        click("top");
        click("src/a.ts");
        click("www.example.org");
        expect(onOpenProjectPath.mock.calls).toEqual([["C:\\proj\\docs\\guide.md"], ["C:\\proj\\src\\a.ts"]]);
        expect(onOpenExternalLink.mock.calls).toEqual([["https://example.com"], ["https://www.example.org"]]);
        expect(scroll).toHaveBeenCalledTimes(1);
        expect(screen.getByRole("heading", { name: "Setup" }).classList.contains("app-markdown-anchor-highlight")).toBe(true);
    });

    it("reads a project image once, shows a notice on failure and reads again on retry", async () => {
        invoke.mockRejectedValueOnce("FILE_PREVIEW_TOO_LARGE:image:16").mockResolvedValue({ dataUrl: "data:image/png;base64,AA==" });
        render(<MarkdownPreview content={"![Logo](/assets/logo.png) ![Logo](/assets/logo.png)"} filePath="/p/docs/a.md" projectPath="/p" />);
        const notices = await screen.findAllByRole("alert");
        expect(notices).toHaveLength(2);
        expect(notices[0].textContent).toContain("FILE_PREVIEW_TOO_LARGE:image:16");
        expect(invoke).toHaveBeenCalledTimes(1);
        expect(invoke).toHaveBeenCalledWith("read_project_image", { projectPath: "/p", path: "/p/assets/logo.png" });
        fireEvent.click(screen.getAllByRole("button")[0]);
        await waitFor(() => expect(document.querySelector("img.app-markdown-image")?.getAttribute("src")).toBe("data:image/png;base64,AA=="));
        expect(invoke).toHaveBeenCalledTimes(2);
    });

    it("leaves a code block over 5,000 lines without colours", async () => {
        const spy = vi.spyOn(highlight, "highlightCode");
        const code = Array.from({ length: 5_001 }, (_, index) => `const a${index} = ${index};`).join("\n");
        const { container } = render(<MarkdownPreview content={"```ts\n" + code + "\n```"} />);
        await act(async () => {
            await spy.mock.results[0]?.value;
        });
        expect(await spy.mock.results[0].value).toBeNull();
        expect(container.querySelector("code")!.textContent).toBe(code);
        expect(container.querySelector("[class^=app-code-]")).toBeNull();
    });

    it("draws mermaid diagrams with the strict security level and numbered ids, and shows failures with the source", async () => {
        mermaid.render.mockResolvedValueOnce({ svg: "<svg id=\"drawn\"><style>#drawn{fill:red}</style></svg>" }).mockRejectedValueOnce(new Error("Parse error on line 1"));
        const { container } = render(<MarkdownPreview content={"```mermaid\ngraph TD; A-->B\n```\n\n```Mermaid\nnot a diagram\n```"} />);
        await waitFor(() => expect(container.querySelector("#drawn")).not.toBeNull());
        // The drawing's style was made again by the page's script (an HTML style element now).
        expect(container.querySelector("#drawn style")!.namespaceURI).toBe("http://www.w3.org/1999/xhtml");
        expect(container.querySelector("#drawn style")!.textContent).toBe("#drawn{fill:red}");
        await screen.findByRole("alert");
        expect(mermaid.initialize).toHaveBeenCalledWith(expect.objectContaining({ securityLevel: "strict", startOnLoad: false, theme: "default" }));
        const ids = mermaid.render.mock.calls.map((call) => call[0] as string);
        expect(ids).toHaveLength(2);
        expect(ids.every((id) => /^mermaid-\d+$/.test(id))).toBe(true);
        expect(new Set(ids).size).toBe(2);
        expect(screen.getByRole("alert").textContent).toContain("Parse error on line 1");
        expect(screen.getByRole("alert").querySelector("pre")!.textContent).toBe("not a diagram");
    });
});

describe("MarkdownPreview, editable form", () => {
    const content = "# Title\n\nFirst para.\n\n- a\n- b\n";

    it("commits an edited block with Ctrl+Enter and cancels with Escape", () => {
        const onEditBlock = vi.fn();
        const { container } = render(<MarkdownPreview content={content} onEditBlock={onEditBlock} />);
        expect([...container.querySelectorAll(".app-markdown-block")].map((block) => block.getAttribute("data-block-kind"))).toEqual(["heading", "paragraph", "list"]);
        fireEvent.doubleClick(screen.getByText("First para."));
        const area = screen.getByRole("textbox") as HTMLTextAreaElement;
        expect(area.value).toBe("First para.");
        expect(document.activeElement).toBe(area);
        expect(area.selectionStart).toBe(area.value.length);
        fireEvent.change(area, { target: { value: "Changed." } });
        fireEvent.keyDown(area, { key: "Enter", ctrlKey: true });
        expect(onEditBlock).toHaveBeenCalledWith(expect.objectContaining({ kind: "paragraph", start: 9, end: 20, id: "9:20" }), "Changed.");
        fireEvent.click(screen.getAllByRole("button", { name: "Edit block" })[0]);
        fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" });
        expect(screen.queryByRole("textbox")).toBeNull();
        expect(onEditBlock).toHaveBeenCalledTimes(1);
    });

    it("ends editing when the block no longer exists in the text", () => {
        const { rerender } = render(<MarkdownPreview content={content} onEditBlock={vi.fn()} />);
        fireEvent.doubleClick(screen.getByText("First para."));
        expect(screen.getByRole("textbox")).toBeTruthy();
        rerender(<MarkdownPreview content={"# Title\n\nSomeone else wrote this.\n"} onEditBlock={vi.fn()} />);
        expect(screen.queryByRole("textbox")).toBeNull();
    });

    it("numbers footnotes over the whole text across blocks", () => {
        const { container } = render(<MarkdownPreview content={"b[^b]\n\na[^a] b[^b]\n\n[^a]: A\n[^b]: B"} onEditBlock={vi.fn()} />);
        expect([...container.querySelectorAll("sup a")].map((a) => a.textContent)).toEqual(["[1]", "[2]", "[1]"]);
        expect([...container.querySelectorAll(".app-markdown-footnotes li")].map((li) => [li.textContent, (li as HTMLLIElement).value])).toEqual([["B", 1], ["A", 2]]);
    });
});
