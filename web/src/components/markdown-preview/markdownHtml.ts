// Embedded HTML after sanitising: images are marked as badges or inline images, every src and href
// is resolved against the file and project, and links to project files say which file they open.
import { resolveMarkdownLink } from "./markdownLinks";
import { sanitizeMarkdownHtml } from "./sanitizeHtml";

export const BADGE_HOSTS = [
    "img.shields.io", "shields.io", "badgen.net", "badge.fury.io", "travis-ci.org", "travis-ci.com", "circleci.com",
    "codecov.io", "coveralls.io", "app.codacy.com", "api.codacy.com", "sonarcloud.io", "snyk.io", "ci.appveyor.com",
    "david-dm.org", "deepscan.io", "bestpractices.coreinfrastructure.org", "readthedocs.org", "pepy.tech",
];

const BADGE_ADDRESS_PARTS = ["/badge/", "/badges/", "badge.", "shield", "badge"];
const BADGE_ALT_WORDS = ["badge", "status", "version", "build", "coverage", "license", "npm", "downloads"];

/** Whether an image is a badge (drawn small and inline). */
export function isBadgeImage(address: string, alt: string): boolean {
    const lowerAddress = address.toLowerCase();
    const lowerAlt = alt.toLowerCase();
    return BADGE_HOSTS.some((host) => lowerAddress.includes(host))
        || BADGE_ADDRESS_PARTS.some((part) => lowerAddress.includes(part))
        || BADGE_ALT_WORDS.some((word) => lowerAlt.includes(word));
}

export interface PreparedHtml {
    html: string;
}

/** Sanitises an HTML fragment and resolves its addresses. Images with a project path carry it in
 * data-markdown-project-path; the view replaces their sources with data URLs. */
export function prepareMarkdownHtml(html: string, filePath?: string, projectPath?: string): PreparedHtml {
    const clean = sanitizeMarkdownHtml(html);
    const template = document.createElement("template");
    template.innerHTML = clean;
    for (const image of template.content.querySelectorAll("img")) {
        const alt = image.getAttribute("alt") ?? "";
        const src = image.getAttribute("src") ?? "";
        image.removeAttribute("alt");
        if (isBadgeImage(src, alt)) image.classList.add("app-html-badge-image");
        const align = (image.getAttribute("align") ?? "").toLowerCase();
        if (align === "middle" || align === "absmiddle") image.classList.add("app-html-inline-image");
    }
    for (const element of template.content.querySelectorAll("[src], [href]")) {
        for (const name of ["src", "href"]) {
            const value = element.getAttribute(name);
            if (value === null) continue;
            const resolved = resolveMarkdownLink(value, filePath, projectPath);
            element.setAttribute(name, resolved.displayUrl);
            if (resolved.projectPath !== undefined) element.setAttribute("data-markdown-project-path", resolved.projectPath);
        }
    }
    return { html: template.innerHTML };
}
