// The title bar's update badge: shown while an update is known or has failed; opens the dialog.
import { Tooltip } from "antd";
import { CloudDownloadOutlined, ExclamationCircleOutlined } from "@ant-design/icons";
import { useTranslation } from "react-i18next";
import { applicationUpdates, useUpdateState } from "./windowUpdates";
import { badgeOf } from "./updateView";
import "./update.css";

export function UpdateBadge() {
    const { t } = useTranslation();
    const phase = useUpdateState((state) => state.phase);
    const percent = useUpdateState((state) => state.percent);
    const version = useUpdateState((state) => state.availableVersion);
    const errorStage = useUpdateState((state) => state.errorStage);
    const badge = badgeOf({ phase, percent, availableVersion: version, errorStage });
    if (badge === null) return null;
    const label = t(badge.key, { version: version ?? "", percent: percent ?? 0 });
    return (
        <Tooltip title={label}>
            <button
                type="button"
                className={`mivora-update-badge mivora-update-badge-${badge.tone}`}
                data-update-badge={badge.kind}
                aria-label={label}
                onClick={() => applicationUpdates().openDialog()}
            >
                {badge.tone === "error" ? <ExclamationCircleOutlined /> : <CloudDownloadOutlined />}
                <span className="mivora-update-badge-text">{label}</span>
            </button>
        </Tooltip>
    );
}
