// `showToast`: the interface's notification toasts. Callable from anywhere; the toast host inside
// the component kit's provider shows them (calls made before the host is up wait for it).
import { cleanToastText } from "./toastText";

export type ToastKind = "success" | "info" | "warning" | "error";

export interface ToastOptions {
    title?: string;
    content?: string;
    description?: string;
    key?: string;
    /** Seconds; 0 keeps the toast until it is closed. */
    duration?: number;
    onClick?: () => void;
    onClose?: () => void;
}

export type ToastInput = string | ToastOptions;

export const TOAST_DURATIONS: Record<ToastKind, number> = { success: 3, info: 5, warning: 8, error: 8 };
export const TOAST_KEY_PREFIX = "mivora-toast:";
const REMEMBERED_KEYS = 3;

/** What the host receives for one toast. */
export interface ToastRequest {
    kind: ToastKind;
    key: string;
    title: string | undefined;
    description: string | undefined;
    duration: number;
    role: "alert" | "status";
    onClick?: () => void;
    onClose: () => void;
}

export interface ToastSink {
    open(request: ToastRequest): void;
    destroy(key: string): void;
}

let sink: ToastSink | null = null;
let pending: Array<(target: ToastSink) => void> = [];
const rememberedKeys: string[] = [];

function forget(key: string): void {
    const index = rememberedKeys.indexOf(key);
    if (index >= 0) rememberedKeys.splice(index, 1);
}

function remember(key: string): void {
    forget(key);
    rememberedKeys.push(key);
    while (rememberedKeys.length > REMEMBERED_KEYS) rememberedKeys.shift();
}

function deliver(action: (target: ToastSink) => void): void {
    if (sink !== null) action(sink);
    else pending.push(action);
}

/** Connects the toast host; returns the function that disconnects it. */
export function bindToastSink(target: ToastSink): () => void {
    sink = target;
    const queued = pending;
    pending = [];
    for (const action of queued) action(target);
    return () => {
        if (sink === target) sink = null;
    };
}

export function buildToastRequest(kind: ToastKind, input: ToastInput): ToastRequest {
    const options: ToastOptions = typeof input === "string" ? { title: input } : input;
    const title = options.title === undefined ? undefined : cleanToastText(options.title);
    const body = options.description ?? options.content;
    const description = body === undefined ? undefined : cleanToastText(body);
    const key = options.key ?? TOAST_KEY_PREFIX + JSON.stringify([kind, title ?? null, description ?? null]);
    return {
        kind,
        key,
        title,
        description,
        duration: options.duration ?? TOAST_DURATIONS[kind],
        role: kind === "error" ? "alert" : "status",
        onClick: options.onClick,
        onClose: () => {
            forget(key);
            options.onClose?.();
        },
    };
}

function show(kind: ToastKind, input: ToastInput): string {
    const request = buildToastRequest(kind, input);
    remember(request.key);
    deliver((target) => target.open(request));
    return request.key;
}

export const showToast = {
    success: (input: ToastInput) => show("success", input),
    info: (input: ToastInput) => show("info", input),
    warning: (input: ToastInput) => show("warning", input),
    error: (input: ToastInput) => show("error", input),
    destroy(key: string) {
        forget(key);
        deliver((target) => target.destroy(key));
    },
};

export type ShowToast = typeof showToast;

/** The keys of the toasts shown most recently (at most three; for tests). */
export function recentToastKeys(): readonly string[] {
    return rememberedKeys;
}
