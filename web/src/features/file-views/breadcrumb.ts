// A file's breadcrumb: up to four items are all shown; a longer path keeps its first item and its
// last two, and the ones between go into a menu.

export interface BreadcrumbItem {
    label: string;
    path: string;
}

export type BreadcrumbPart = { kind: "item"; item: BreadcrumbItem } | { kind: "hidden"; items: BreadcrumbItem[] };

const MAX_SHOWN = 4;

export function collapseBreadcrumb(items: readonly BreadcrumbItem[]): BreadcrumbPart[] {
    if (items.length <= MAX_SHOWN) return items.map((item) => ({ kind: "item", item }));
    return [
        { kind: "item", item: items[0]! },
        { kind: "hidden", items: items.slice(1, -2) },
        ...items.slice(-2).map((item): BreadcrumbPart => ({ kind: "item", item })),
    ];
}
