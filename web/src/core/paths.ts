// Paths as the interface shows them (POSIX: "/" separates the segments).

/** The last segment of a path ("/work/repo/" gives "repo"); the path itself when it has none. */
export function lastPathSegment(path: string): string {
    const parts = path.split("/").filter((part) => part !== "");
    return parts[parts.length - 1] ?? path;
}
