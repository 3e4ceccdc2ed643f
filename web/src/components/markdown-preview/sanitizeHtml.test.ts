// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { prepareMarkdownHtml } from "./markdownHtml";
import { isSafeUrlValue, sanitizeMarkdownHtml } from "./sanitizeHtml";

// Each fixture tries to run script or embed active content; none may survive.
const XSS_FIXTURES = [
    "<div onclick=\"alert(1)\"><script>alert(1)</script>text</div>",
    "<img src=x onerror=alert(1)>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
    "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
    "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;:alert(1)\">x</a>",
    "<a href=\"%6A%61vascript:alert(1)\">x</a>",
    "<a href=\" \u0001javascript:alert(1)\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<iframe src=\"https://evil.example\"></iframe>",
    "<object data=\"x.swf\"></object><embed src=\"x.swf\">",
    "<svg><script>alert(1)</script><a xlink:href=\"javascript:alert(1)\">x</a></svg>",
    "<math><mtext><script>alert(1)</script></mtext></math>",
    "<form action=\"javascript:alert(1)\"><button formaction=\"javascript:alert(1)\">b</button></form>",
    "<style>body{background:url(javascript:alert(1))}</style>",
    "<link rel=stylesheet href=\"https://evil.example/x.css\"><meta http-equiv=refresh content=\"0;url=javascript:alert(1)\"><base href=\"https://evil.example/\">",
    "<p style=\"background:url(javascript:alert(1))\">styled</p>",
    "<details open ontoggle=alert(1)>d</details>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<img src=\"x\" srcset=\"javascript:alert(1) 1x\">",
    "<a href=\"java\nscript:alert(1)\">x</a>",
    "<template><script>alert(1)</script></template>",
];

function assertInert(html: string) {
    const host = document.createElement("div");
    host.innerHTML = html;
    expect(host.querySelector("script, style, iframe, object, embed, svg, math, form, input, button, link, meta, base, template")).toBeNull();
    for (const element of host.querySelectorAll("*")) {
        for (const attribute of element.attributes) {
            expect(attribute.name.startsWith("on"), `${attribute.name} on ${element.tagName}`).toBe(false);
            expect(attribute.name).not.toBe("style");
            if (["href", "src", "xlink:href", "action", "formaction", "srcset"].includes(attribute.name)) {
                expect(attribute.value.startsWith("asset://localhost/") || isSafeUrlValue(attribute.value), attribute.value).toBe(true);
                expect(attribute.value.toLowerCase().replace(/\s/g, "")).not.toMatch(/^(javascript|vbscript|data:text\/html)/);
            }
        }
    }
}

describe("the Markdown HTML sanitiser", () => {
    it.each(XSS_FIXTURES)("renders %s without active content", (fixture) => {
        assertInert(sanitizeMarkdownHtml(fixture));
        assertInert(prepareMarkdownHtml(fixture, "/p/README.md", "/p").html);
    });

    it("keeps the text of an element whose handler it removes, but not the script's", () => {
        const host = document.createElement("div");
        host.innerHTML = sanitizeMarkdownHtml("<div onclick=\"alert(1)\"><script>alert(1)</script>text</div>");
        expect(host.textContent).toBe("text");
        expect(host.innerHTML).toBe("<div>text</div>");
    });

    it.each([
        ["https://x.example/a", true], ["mailto:a@b", true], ["docs/a.md", true], ["#top", true], ["C:\\img\\a.png", true],
        ["data:image/png;base64,AAAA", true], ["data:image/svg+xml,<svg>", false], ["file:///etc/passwd", false],
        ["javascript:void(0)", false], ["%20javascript:x", false], ["jAvAsCrIpT%3Ax", false],
    ])("url %s safe: %s", (value, safe) => {
        expect(isSafeUrlValue(value)).toBe(safe);
    });
});

describe("prepared HTML", () => {
    it("marks badges and inline images, drops alt and resolves project addresses", () => {
        const { html } = prepareMarkdownHtml(
            "<p><img alt=\"build\" src=\"https://img.shields.io/x\"><img align=\"absmiddle\" src=\"/img/a.png\"><a href=\"docs/g.md#s\">g</a></p>",
            "/p/sub/README.md",
            "/p",
        );
        const host = document.createElement("div");
        host.innerHTML = html;
        const [badge, local] = host.querySelectorAll("img");
        expect(badge.className).toBe("app-html-badge-image");
        expect(badge.hasAttribute("alt")).toBe(false);
        expect(badge.getAttribute("src")).toBe("https://img.shields.io/x");
        expect(local.className).toBe("app-html-inline-image");
        expect(local.getAttribute("data-markdown-project-path")).toBe("/p/img/a.png");
        expect(host.querySelector("a")!.getAttribute("data-markdown-project-path")).toBe("/p/sub/docs/g.md");
    });
});
