// The window's bridge credential. The desktop host puts it in the address fragment (`#w=<secret>`); the
// page keeps it for the life of the tab and takes it out of the address bar at once, so it is not
// left in the history or shown to the user.

export const CREDENTIAL_STORAGE_KEY = "mivora.bridge.credential";

export interface CredentialEnvironment {
    location: Pick<Location, "hash" | "pathname" | "search">;
    storage: Pick<Storage, "getItem" | "setItem">;
    history: Pick<History, "replaceState" | "state">;
}

export function takeCredential(env: CredentialEnvironment): string | null {
    const hash = env.location.hash.startsWith("#") ? env.location.hash.slice(1) : env.location.hash;
    if (hash !== "") {
        const fromFragment = new URLSearchParams(hash).get("w");
        if (fromFragment) {
            env.storage.setItem(CREDENTIAL_STORAGE_KEY, fromFragment);
            env.history.replaceState(env.history.state, "", env.location.pathname + env.location.search);
            return fromFragment;
        }
    }
    return env.storage.getItem(CREDENTIAL_STORAGE_KEY);
}

export function bridgeUrl(location: Pick<Location, "protocol" | "host">, credential: string | null): string {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const query = credential === null ? "" : `?w=${encodeURIComponent(credential)}`;
    return `${scheme}//${location.host}/bridge${query}`;
}
