// The vault's private mode. The server asks for the password (the dialog
// opens), reports the vault unlocked (private mode: nothing is stored) or
// locked (private mode ends, its messages leave the screen and the reply in
// progress is dropped), and reports wrong passwords in the dialog.

import { errorMessage } from "../../lib/values";
import type { ChatMessage, ChatSessionDeps, StoreHold } from "./types";

export interface VaultState {
  vaultMode: boolean;
  vaultDialogOpen: boolean;
  vaultSetup: boolean;
  vaultError: string | null;
}

export interface VaultActions {
  submitVault(password: string, confirmation?: string): void;
  closeVault(): void;
  /**
   * Vault mode ends without the server saying so (a new session, which
   * reports its own vault state; another user): as when it locks.
   */
  endVault(): void;
}

/** What the server route reports of the vault. */
export interface VaultEvents {
  passwordRequest(isFirstTime: boolean): void;
  unlocked(message: string): void;
  locked(): void;
  error(message: string): void;
}

type VaultDeps = Pick<ChatSessionDeps, "server" | "now" | "newId">;
type Screen = VaultState & { messages: ChatMessage[] };

/** `dropReply` drops the reply in progress, if any: a private reply is not kept once the vault closes. */
export function createVault(deps: VaultDeps, hold: StoreHold<Screen>, dropReply: () => void) {
  const { get, set } = hold;

  const withoutVaultMessages = () => get().messages.filter((m) => !m.isVault);

  const events: VaultEvents = {
    passwordRequest(isFirstTime) {
      set({ vaultSetup: isFirstTime, vaultError: null, vaultDialogOpen: true });
    },
    unlocked(message) {
      set({ vaultDialogOpen: false, vaultMode: true, vaultError: null });
      if (message) {
        const m: ChatMessage = { id: deps.newId(), role: "assistant", content: message, timestamp: deps.now(), isVault: true };
        set({ messages: [...get().messages, m] });
      }
    },
    locked() {
      // Only a reply in progress can be the one to drop; a later one is the user's next.
      dropReply();
      set({ vaultMode: false, vaultDialogOpen: false, vaultError: null, messages: withoutVaultMessages() });
    },
    error(message) {
      set({ vaultError: message });
    },
  };

  const actions: VaultActions = {
    submitVault(password, confirmation) {
      const setup = get().vaultSetup;
      set({ vaultError: null });
      deps
        .server()
        .sendVaultPassword(password, confirmation, setup)
        .catch((e: unknown) => set({ vaultError: errorMessage(e) }));
    },
    closeVault() {
      set({ vaultDialogOpen: false, vaultError: null });
    },
    endVault() {
      const { vaultMode, vaultDialogOpen, vaultError } = get();
      if (!vaultMode && !vaultDialogOpen && vaultError === null) return;
      // A reply of the private session is not kept once it is over.
      if (vaultMode) dropReply();
      set({
        vaultMode: false,
        vaultDialogOpen: false,
        vaultSetup: false,
        vaultError: null,
        messages: withoutVaultMessages(),
      });
    },
  };

  const slice: VaultState & VaultActions = {
    vaultMode: false,
    vaultDialogOpen: false,
    vaultSetup: false,
    vaultError: null,
    ...actions,
  };
  return { slice, events };
}
