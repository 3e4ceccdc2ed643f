// The first steps of the root module, before any store reads browser storage: the request for the
// window's page, the text catalogue in its start-up language, and the storage diagnostics when the
// address asks for them.
import { startStorageDiagnostics } from "../diagnostics/storageDiagnostics";
import { initI18n } from "../i18n";
import { startLoadingPage } from "./pages";
import { windowRoleFromQuery } from "./windowRole";

startLoadingPage(windowRoleFromQuery(window.location.search));
initI18n();
if (new URLSearchParams(window.location.search).get("storageDiagnostics") === "1") startStorageDiagnostics();
