// Reading the payloads of the session events ("agent-status", "session-event",
// "session-usage-update", "focus-session-request"): a key may come in camelCase or snake_case, and
// a value of the wrong type counts as absent.
import { isFiniteNumber, isRecord, type JsonRecord } from "../../core/values";

function snakeCase(key: string): string {
    return key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
}

/** The member `key` (camelCase) of `record`, else its snake_case spelling. */
export function member(record: JsonRecord, key: string): unknown {
    if (record[key] !== undefined) return record[key];
    return record[snakeCase(key)];
}

export function text(record: JsonRecord, key: string): string | null {
    const value = member(record, key);
    return typeof value === "string" ? value : null;
}

export function nonEmptyText(record: JsonRecord, key: string): string | null {
    const value = text(record, key);
    return value !== null && value.trim() !== "" ? value : null;
}

export function number(record: JsonRecord, key: string): number | null {
    const value = member(record, key);
    return isFiniteNumber(value) ? value : null;
}

/** A whole, non-negative number (a revision, a duration), else null. */
export function count(record: JsonRecord, key: string): number | null {
    const value = number(record, key);
    return value !== null && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

export function flag(record: JsonRecord, key: string): boolean | null {
    const value = member(record, key);
    return typeof value === "boolean" ? value : null;
}

export function object(record: JsonRecord, key: string): JsonRecord {
    const value = member(record, key);
    return isRecord(value) ? value : {};
}
