// Which page a window is, decided once at start from the query of its address. The window label
// plays no part: "main" and every "project:" window show the main page alike.
export type WindowRole = "main" | "overlay" | "worker";

export function windowRoleFromQuery(search: string): WindowRole {
    const query = new URLSearchParams(search);
    if (query.get("overlay") === "voice") return "overlay";
    if (query.get("worker") === "voice") return "worker";
    return "main";
}
