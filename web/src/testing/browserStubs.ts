// Helpers for the components' tests under jsdom, which lacks pointer and drag events and the
// observers the component kit's menus use.
import { createEvent, fireEvent, waitFor } from "@testing-library/react";

export function installBrowserStubs(): void {
    if (typeof window.PointerEvent === "undefined") {
        (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class PointerEvent extends MouseEvent {};
    }
    if (typeof window.ResizeObserver === "undefined") {
        (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class ResizeObserver {
            observe(): void {}
            unobserve(): void {}
            disconnect(): void {}
        };
    }
    // jsdom answers only for elements, not for their ::before/::after boxes.
    const computed = window.getComputedStyle.bind(window);
    window.getComputedStyle = (element: Element) => computed(element);
}

/** The element `selector` finds inside the open dialog marked `data-dialog`. */
export function inDialog(dialog: string, selector: string): HTMLElement | null {
    return document.querySelector(`[data-dialog="${dialog}"] ${selector}`) as HTMLElement | null;
}

/** A drag-and-drop data store like the browser's, for one drag. */
export class FakeDataTransfer {
    private readonly data = new Map<string, string>();
    dropEffect = "none";
    effectAllowed = "all";
    get types(): string[] {
        return [...this.data.keys()];
    }
    setData(type: string, value: string): void {
        this.data.set(type, value);
    }
    getData(type: string): string {
        return this.data.get(type) ?? "";
    }
}

type DragKind = "dragStart" | "dragOver" | "drop" | "dragEnd";

/** Fires a drag event carrying `dataTransfer` at the pointer position `clientX`; answers whether
 * a handler accepted it (called preventDefault). */
export function fireDrag(element: Element, kind: DragKind, dataTransfer: FakeDataTransfer, clientX = 0): boolean {
    const event = createEvent[kind](element, { dataTransfer, bubbles: true, cancelable: true });
    Object.defineProperty(event, "clientX", { value: clientX });
    fireEvent(element, event);
    return event.defaultPrevented;
}

/** Gives every element the same box, so that pointer positions can be placed within it; answers
 * the function that undoes it. */
export function boxEverything(rect: { left: number; top: number; width: number; height: number }): () => void {
    const original = Element.prototype.getBoundingClientRect;
    const value = { ...rect, x: rect.left, y: rect.top, right: rect.left + rect.width, bottom: rect.top + rect.height, toJSON: () => value };
    Element.prototype.getBoundingClientRect = () => value as DOMRect;
    return () => {
        Element.prototype.getBoundingClientRect = original;
    };
}

/** Opens the context menu of `trigger` and finds the entry for `action` in it (null when the menu
 * has no such entry). */
export async function contextMenuEntry(trigger: Element, action: string): Promise<HTMLElement | null> {
    fireEvent.contextMenu(trigger);
    const menu = await waitFor(() => {
        const open = [...document.querySelectorAll(".ant-dropdown")].find((element) => !element.classList.contains("ant-dropdown-hidden"));
        if (open === undefined) throw new Error("no menu is open");
        return open;
    });
    return menu.querySelector(`[data-menu-action="${action}"]`);
}
