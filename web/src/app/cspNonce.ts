// The page's style nonce. The entry page holds one empty style element; the application serves it
// with a fresh nonce attribute and lists that nonce in the page's style-src. The style elements the
// component kit creates at run time carry the same nonce, so the policy needs no 'unsafe-inline'.
export const STYLE_NONCE_ELEMENT_ID = "mivora-style-nonce";

/** The nonce the application gave the page, or undefined when it gave none (or the placeholder was
 * left as it was). */
export function pageStyleNonce(doc: Pick<Document, "getElementById"> = document): string | undefined {
    const element = doc.getElementById(STYLE_NONCE_ELEMENT_ID) as (HTMLElement & { nonce?: string }) | null;
    // Browsers hide the attribute once the policy applies; the property keeps the value.
    const nonce = element?.nonce || element?.getAttribute("nonce") || "";
    if (nonce === "" || nonce.includes("__MIVORA_")) return undefined;
    return nonce;
}

/** Style elements the page's own scripts create (the terminal emulator makes its own) carry the
 * page's nonce from the start, so the policy admits them without a violation. Markup parsed from
 * text never passes through here: an injected style element stays blocked. Returns the undo. */
export function nonceScriptCreatedStyles(doc: Document = document): () => void {
    const nonce = pageStyleNonce(doc);
    if (nonce === undefined) return () => {};
    const original = doc.createElement;
    const patched = function (this: Document, tagName: string, options?: ElementCreationOptions) {
        const element = original.call(this, tagName, options);
        if (element.localName === "style") (element as HTMLStyleElement).nonce = nonce;
        return element;
    } as typeof doc.createElement;
    doc.createElement = patched;
    return () => {
        if (doc.createElement === patched) doc.createElement = original;
    };
}
