// What the page shows about versions: the update dialog while an update is
// held, else the pending version notice, else nothing.

import { useState } from "react";
import { WEBSITE_URL } from "../../platform_api/deployment";
import { translator } from "../../i18n";
import { call } from "../../native/commands";
import { checkForUpdate, getLastCheckError, nativeUpdaterShell, type UpdateMetadata, type UpdaterShell } from "../../protocols/updater";
import { useAuth } from "../../stores/auth";
import { useChangelog } from "../../stores/changelog";
import { ChangelogDialog } from "./ChangelogDialog";
import { UpdateModal } from "./UpdateModal";

export interface UpdateGateProps {
  serverUrl: string;
  locale: "zh" | "en";
  currentVersion: string;
  shell?: UpdaterShell;
}

function openPage(path: string): void {
  call("open_url", { url: WEBSITE_URL + path }).catch(() => {});
}

export function UpdateGate({ serverUrl, locale, currentVersion, shell = nativeUpdaterShell }: UpdateGateProps) {
  const pendingPre = useChangelog((s) => s.pendingPre);
  const pendingPost = useChangelog((s) => s.pendingPost);
  // The release being installed, and whether its notice was forced (the
  // notice itself may be gone after the acknowledgement's refresh).
  const [held, setHeld] = useState<{ update: UpdateMetadata; forced: boolean } | null>(null);
  const [checking, setChecking] = useState(false);

  const entry = pendingPre ?? pendingPost;
  const mode = pendingPre ? "pre" : "post";

  if (held) {
    return (
      <UpdateModal
        update={held.update}
        forced={held.forced}
        locale={locale}
        shell={shell}
        onClose={() => {
          setHeld(null);
          useChangelog.getState().clearLocalPending();
        }}
      />
    );
  }
  if (!entry) return null;
  const forced = entry.force_update;

  const store = useChangelog.getState();
  const ack = (action: "triggered_update" | "dismissed" | "clicked_detail") =>
    void store.ack({
      serverUrl,
      token: useAuth.getState().authToken,
      version: entry.version,
      mode,
      action,
      currentVersion,
    });

  async function updateNow() {
    if (checking) return;
    setChecking(true);
    const asker = useAuth.getState().authToken;
    const found = await checkForUpdate(shell);
    setChecking(false);
    // The user who asked has gone meanwhile: nothing of theirs is acknowledged
    // with the next user's token, nor shown to them.
    if (useAuth.getState().authToken !== asker) return;
    if (found?.available) {
      setHeld({ update: found, forced });
      ack("triggered_update");
      return;
    }
    // No update the program can install here: the website's download page,
    // after saying why when the check failed. Nothing was triggered, so
    // nothing is acknowledged; a forced notice lets the user go on.
    const failure = getLastCheckError();
    if (failure !== null) {
      const t = translator(locale);
      window.alert(`${t("changelog.checkFailed")}\n\n${failure}\n\n${t("changelog.fallback")}`);
    }
    openPage(`/${locale}/downloads`);
    useChangelog.getState().clearLocalPending();
  }

  const outside = () => {
    if (!entry.force_update) useChangelog.getState().clearLocalPending();
  };

  if (mode === "pre") {
    return (
      <ChangelogDialog
        entry={entry}
        mode="pre"
        locale={locale}
        busy={checking}
        onPrimary={() => void updateNow()}
        onSecondary={() => useChangelog.getState().clearLocalPending()}
        onOutside={outside}
      />
    );
  }
  return (
    <ChangelogDialog
      entry={entry}
      mode="post"
      locale={locale}
      onPrimary={() => {
        store.clearLocalPending();
        ack("dismissed");
      }}
      onSecondary={() => {
        openPage(`/${locale}/changelog`);
        store.clearLocalPending();
        ack("clicked_detail");
      }}
      onOutside={outside}
    />
  );
}
