// The icon editor of one project: mode, colour, emoji or an imported image, saved with the
// revision it was loaded at (a save based on an older revision is refused and the error shown).
import { Modal, Radio } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../bridge";
import { errorText } from "../../core/errorText";
import { ICON_SWATCHES, SWATCH_COLOURS, isValidEmoji, type ProjectIconMode, type ProjectIconPreference } from "./projectIconModel";
import { takePreference } from "./projectIconStore";

export function ProjectIconEditor({ projectPath, open, onClose }: { projectPath: string; open: boolean; onClose: () => void }) {
    const { t } = useTranslation();
    const [draft, setDraft] = useState<ProjectIconPreference | null>(null);
    const [error, setError] = useState<string | null>(null);
    const [saving, setSaving] = useState(false);

    useEffect(() => {
        if (!open) return;
        setDraft(null);
        setError(null);
        invoke<ProjectIconPreference>("ensure_project_icon_preference", { projectPath }).then(
            (preference) => setDraft(preference),
            (failure: unknown) => setError(`${t("projectIcons.loadFailed")}: ${errorText(failure)}`),
        );
    }, [open, projectPath, t]);

    const importImage = async () => {
        try {
            const chosen = await invoke<unknown>("plugin:dialog|open", { directory: false, title: t("projectIcons.chooseImage"), filters: [{ name: "Images", extensions: ["png", "webp", "jpg", "jpeg", "ico"] }] });
            if (typeof chosen !== "string" || chosen === "") return;
            const image = await invoke<string>("import_project_icon", { path: chosen });
            setDraft((current) => (current === null ? current : { ...current, mode: "image", image }));
            setError(null);
        } catch (failure) {
            setError(`${t("projectIcons.imageFailed")}: ${errorText(failure)}`);
        }
    };

    const save = async () => {
        if (draft === null) return;
        if (draft.mode === "emoji" && !isValidEmoji(draft.emoji ?? "")) {
            setError(t("projectIcons.emojiInvalid"));
            return;
        }
        if (draft.mode === "image" && !draft.image) {
            setError(t("projectIcons.imageRequired"));
            return;
        }
        setSaving(true);
        try {
            const preference: ProjectIconPreference = { mode: draft.mode, color: draft.color, revision: draft.revision };
            if (draft.mode === "emoji") preference.emoji = draft.emoji?.trim();
            if (draft.mode === "image") preference.image = draft.image;
            const stored = await invoke<ProjectIconPreference>("save_project_icon_preference", { projectPath, preference });
            takePreference(projectPath, stored);
            onClose();
        } catch (failure) {
            setError(errorText(failure));
        } finally {
            setSaving(false);
        }
    };

    return (
        <Modal open={open} width={440} title={t("projectIcons.title")} onCancel={onClose} onOk={() => void save()} okButtonProps={{ disabled: draft === null, loading: saving }} okText={t("projectIcons.save")} cancelText={t("sidebar.cancel")} destroyOnHidden>
            <div className="mivora-icon-editor" data-dialog="project-icon-editor">
                {draft !== null && (
                    <>
                        <Radio.Group value={draft.mode} onChange={(event) => setDraft({ ...draft, mode: event.target.value as ProjectIconMode })}>
                            {(["auto", "initials", "emoji", "image"] as const).map((mode) => (
                                <Radio.Button key={mode} value={mode}>{t(`projectIcons.mode.${mode}`)}</Radio.Button>
                            ))}
                        </Radio.Group>
                        <div className="mivora-icon-swatches" role="radiogroup" aria-label={t("projectIcons.color")}>
                            {ICON_SWATCHES.map((swatch, index) => (
                                <button
                                    key={swatch}
                                    type="button"
                                    role="radio"
                                    aria-checked={draft.color === index}
                                    aria-label={swatch}
                                    style={{ background: SWATCH_COLOURS[swatch] }}
                                    onClick={() => setDraft({ ...draft, color: index })}
                                />
                            ))}
                        </div>
                        {draft.mode === "emoji" && (
                            <input className="mivora-icon-emoji" aria-label={t("projectIcons.emoji")} value={draft.emoji ?? ""} onChange={(event) => setDraft({ ...draft, emoji: event.target.value })} />
                        )}
                        {draft.mode === "image" && (
                            <div className="mivora-icon-image">
                                {draft.image && <img src={draft.image} alt="" width={48} height={48} />}
                                <button type="button" onClick={() => void importImage()}>{t("projectIcons.importImage")}</button>
                            </div>
                        )}
                    </>
                )}
                {error !== null && <p className="mivora-icon-error" role="alert">{error}</p>}
            </div>
        </Modal>
    );
}

export default ProjectIconEditor;
