// What the stores do once when the page starts, before the first render.

import { useAuth } from "./auth";
import { ConversationStorage } from "./conversation_storage";
import { useSettings } from "./settings";

export const conversations = new ConversationStorage();

export function startStores(): void {
  // A user still logged in from the last run sees their own settings copy.
  const { isLoggedIn, userId } = useAuth.getState();
  if (isLoggedIn && userId) useSettings.getState().switchUser(userId);
  conversations.migrateToOneConversation();
}
