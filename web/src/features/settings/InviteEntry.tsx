// The entry to the invite view, shown while an auth token is held.

import { useT } from "../../i18n";

export function InviteEntry({ onOpen }: { onOpen: () => void }) {
  const t = useT();
  return (
    <button type="button" className="settings-invite-entry" onClick={onOpen}>
      <span className="settings-invite-icon" aria-hidden="true">
        🎁
      </span>
      <span className="settings-invite-text">
        <span className="settings-invite-title">
          {t("settings.inviteFriendsTitle")}
        </span>
        <span className="settings-invite-sub">
          {t("settings.inviteFriendsSub")}
        </span>
      </span>
      <span className="settings-invite-arrow" aria-hidden="true">
        ›
      </span>
    </button>
  );
}
