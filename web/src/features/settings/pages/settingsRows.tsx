// The pieces every settings page is built from: a titled section and a row with a label, an
// optional hint and its control.
import type { ReactNode } from "react";

export function SettingsSection({ title, children, name }: { title?: string; children: ReactNode; name?: string }) {
    return (
        <section className="mivora-settings-section" data-settings-section={name}>
            {title !== undefined && <h3>{title}</h3>}
            {children}
        </section>
    );
}

export function SettingsRow({ label, hint, children, name }: { label: ReactNode; hint?: ReactNode; children: ReactNode; name?: string }) {
    return (
        <div className="mivora-settings-row" data-settings-row={name}>
            <div className="mivora-settings-row-label">
                <span>{label}</span>
                {hint !== undefined && <span className="mivora-settings-row-hint">{hint}</span>}
            </div>
            <div className="mivora-settings-row-control">{children}</div>
        </div>
    );
}
