// The login's token as the views get it: to the picked server only.
import { createElement } from "react";
import { renderToString } from "preact-render-to-string";
import { describe, expect, it } from "vitest";
import { serverPick, usePlatformToken } from "../src/shell/server_pick";
import { useAuth } from "../src/stores/auth";

function Token() {
  return createElement("i", null, usePlatformToken() || "none");
}

// React's element type over Preact's renderer (the page's alias).
const drawn = () => renderToString(createElement(Token) as unknown as Parameters<typeof renderToString>[0]);

describe("the views' token", () => {
  it.each([
    ["logged out, the pick answered", { isLoggedIn: false, userId: "", authToken: "" }, true, "none"],
    ["logged in, before the pick has answered", { isLoggedIn: true, userId: "u1", authToken: "tok-1" }, false, "none"],
    ["logged in, the pick answered", { isLoggedIn: true, userId: "u1", authToken: "tok-1" }, true, "tok-1"],
    ["a token left beside no login", { isLoggedIn: false, userId: "", authToken: "tok-1" }, true, "none"],
  ] as const)("%s", (_name, login, picked, shown) => {
    useAuth.setState(login);
    serverPick.setState({ picked });
    expect(drawn()).toBe(`<i>${shown}</i>`);
  });
});
