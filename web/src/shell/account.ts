// Logging in and out, one path each whichever view it starts from. A login
// picks the server before its token goes anywhere and moves to the user's own
// settings; a logout (and a change of user) leaves nothing of the last user's
// state in the page, and only the login screen shows.

import { call } from "../native/commands";
import type { AccountAnswer } from "../platform_api/auth";
import { useAuth } from "../stores/auth";
import { useChangelog } from "../stores/changelog";
import { useSettings } from "../stores/settings";
import { loginRecord, trialBanner } from "../ui/account_flows";
import type { EnterOptions } from "../ui/account_form/places";
import { chatSession, serverRoute } from "./chat_runtime";
import { serverPick } from "./server_pick";
import { trialBanner as trialBannerShown } from "./TrialBanner";
import { openViews } from "./views";

/** What the page holds in memory for the user logged in: dropped whenever that user goes. */
function forgetUserState(): void {
  trialBannerShown.getState().hide();
  useChangelog.getState().reset();
  serverRoute.getState().clearQuotaError();
  chatSession.getState().forgetUser();
  // The platform's copy of the switch is read again for the next user.
  useSettings.getState().setPersonalizationEnabled(true);
}

/** Logs in with a successful login or registration answer. */
export async function enter(answer: AccountAnswer, options: EnterOptions = {}): Promise<void> {
  if (options.localOpenclaw) call("stop_local_openclaw").catch(() => {});
  // The user's stored settings may name a server of an older release: the
  // pick answers before the token is in the store, where everything finds it.
  const url = await serverPick.getState().measure();
  forgetUserState();
  // The login moves to that user's own copy (migrated when an older release
  // wrote it); the pick goes on it before anything sees the new login.
  useAuth.getState().login(loginRecord(answer), () => serverPick.getState().apply(url));
  const banner = trialBanner(answer);
  if (banner) window.dispatchEvent(new CustomEvent("trial-banner", { detail: banner }));
  if (options.localOpenclaw) {
    call("check_local_openclaw_installed", { userId: answer.userId }).then(
      (installed) => {
        if (typeof installed !== "boolean") return;
        const settings = useSettings.getState();
        settings.setLocalOpenclawInstalled(installed);
        settings.setLocalAgentInstalled(installed);
      },
      () => {},
    );
  }
}

/** Logs out: the local OpenClaw stops, the settings go back to the logged-out copy, the views close. */
export function logOut(): void {
  call("stop_local_openclaw").catch(() => {});
  useAuth.getState().logout();
  useSettings.getState().resetForLogout();
  forgetUserState();
  openViews.getState().closeForLogout();
}
