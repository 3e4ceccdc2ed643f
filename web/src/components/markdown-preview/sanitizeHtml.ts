// The sanitiser for HTML inside Markdown (HTML blocks and inline tags): an allowlist sanitiser
// (DOMPurify), so rendered HTML can neither run script nor embed active content. On top of its
// allowlist: the active and form elements go with their content, every event handler and style
// attribute goes, and an href or src whose scheme is not plainly harmless goes. Schemes are read
// after the value is decoded (entities by the parser, then percent escapes, with white space and
// control characters removed), so "jav&#x09;ascript:" or "%6Aavascript:" are caught too.
import DOMPurify, { type Config } from "dompurify";

export const REMOVED_ELEMENTS = [
    "script", "style", "iframe", "object", "embed", "svg", "math", "form", "input", "button", "textarea",
    "select", "option", "link", "meta", "base",
];

const SAFE_SCHEMES = new Set(["http", "https", "mailto", "tel"]);

function decodeForSchemeCheck(value: string): string {
    let text = value;
    for (let round = 0; round < 3; round += 1) {
        try {
            const decoded = decodeURIComponent(text);
            if (decoded === text) break;
            text = decoded;
        } catch {
            break;
        }
    }
    // Browsers ignore these inside a scheme; so must the check.
    return text.replace(/[\u0000-\u0020\u007f-\u009f\u00ad\u200b-\u200f\u2028\u2029\ufeff]/g, "").toLowerCase();
}

/** Whether an href or src value may stay: relative addresses, local paths and the harmless
 * schemes; data: only for raster and vector images. */
export function isSafeUrlValue(value: string): boolean {
    const text = decodeForSchemeCheck(value);
    if (text.startsWith("javascript") || text.startsWith("vbscript") || text.startsWith("data:text/html")) return false;
    const scheme = /^([a-z][a-z0-9+.-]*):/.exec(text);
    if (scheme === null) return true;
    const name = scheme[1];
    if (name.length === 1) return true; // a drive letter: "C:\docs\a.png"
    if (SAFE_SCHEMES.has(name)) return true;
    if (name === "data") return /^data:image\/(png|gif|jpe?g|webp|bmp|x-icon|vnd\.microsoft\.icon|avif)[;,]/.test(text);
    if (name === "blob") return true;
    return false;
}

let hooked = false;

function installHooks(): void {
    if (hooked) return;
    hooked = true;
    DOMPurify.addHook("uponSanitizeAttribute", (_node, data) => {
        const name = data.attrName.toLowerCase();
        if (name.startsWith("on") || name === "style") {
            data.keepAttr = false;
            return;
        }
        if ((name === "href" || name === "src" || name === "xlink:href" || name === "action" || name === "formaction" || name === "srcset")
            && !isSafeUrlValue(data.attrValue)) {
            data.keepAttr = false;
        }
    });
}

const CONFIG: Config = {
    FORBID_TAGS: REMOVED_ELEMENTS,
    FORBID_ATTR: ["style", "srcset", "action", "formaction"],
    // Elements dropped with everything inside them, not merely unwrapped.
    FORBID_CONTENTS: [...REMOVED_ELEMENTS, "noscript", "template", "noembed", "noframes", "frameset", "frame"],
    ALLOW_DATA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: true, // local paths such as "C:\x.png"; isSafeUrlValue decides
    KEEP_CONTENT: true,
    RETURN_TRUSTED_TYPE: false,
};

/** Sanitises an HTML fragment; returns HTML text that is safe to put into the page. */
export function sanitizeMarkdownHtml(html: string): string {
    installHooks();
    return DOMPurify.sanitize(html, CONFIG) as unknown as string;
}
