import { describe, expect, it, vi } from "vitest";
import type { LoginStart } from "../src/records";
import { FakeNative, el, settle, startPage, status, text } from "./harness";

const loginStart = (extra: Partial<LoginStart> = {}): LoginStart => ({
  userCode: "WDJB-MJHT",
  verificationUri: "https://auth.example/device",
  verificationUriComplete: "https://auth.example/device?user_code=WDJB-MJHT",
  expiresIn: 600,
  interval: 5,
  ...extra,
});

async function signedInPage(start: LoginStart, poll: () => unknown = () => ({ status: "pending" })) {
  const native = new FakeNative().answer("begin_login", () => start).answer("poll_login", poll);
  const page = await startPage(native);
  native.calls = [];
  await page.login.signIn();
  return { native, page, polls: () => native.commands().filter((c) => c === "poll_login").length };
}

describe("sign-in", () => {
  it("shows the code, opens the complete URI and waits for the opener before polling", async () => {
    const { native } = await signedInPage(loginStart());
    expect(native.commands()).toEqual(["begin_login", "opener|open_url"]);
    expect(native.argsOf("opener|open_url")[0]).toEqual({ url: "https://auth.example/device?user_code=WDJB-MJHT" });
    expect(text("login-code")).toBe("WDJB-MJHT");
    expect(text("login-state")).toBe("Authorize this device in your browser…");
  });

  it.each([null, ""])("opens the plain URI when the complete one is %j", async (complete) => {
    const { native } = await signedInPage(loginStart({ verificationUriComplete: complete }));
    expect(native.argsOf("opener|open_url")[0]).toEqual({ url: "https://auth.example/device" });
  });

  it.each([
    [1, 3_000],
    [2, 3_000],
    [5, 5_000],
    [10, 10_000],
  ])("an interval of %i s polls every %i ms", async (interval, period) => {
    const { polls } = await signedInPage(loginStart({ interval }));
    await vi.advanceTimersByTimeAsync(period - 1);
    expect(polls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(period);
    expect(polls()).toBe(2);
  });

  it.each([
    ["authorized", "Signed in to Quorvel.", ""],
    ["expired", "Login expired.", "WDJB-MJHT"],
    ["denied", "Login denied.", "WDJB-MJHT"],
  ])("%s ends the polling", async (final, state, code) => {
    const answers = ["pending", "pending", final];
    const { page, polls } = await signedInPage(loginStart({ interval: 3 }), () => ({ status: answers.shift() ?? "pending" }));
    await vi.advanceTimersByTimeAsync(6_000);
    expect(text("login-state")).toBe("Authorize this device in your browser…");
    expect(text("login-code")).toBe("WDJB-MJHT");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(text("login-state")).toBe(state);
    expect(text("login-code")).toBe(code);
    expect(page.state.loginTimer).toBeNull();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(polls()).toBe(3);
  });

  it("shows a failed poll and keeps polling", async () => {
    let fail = true;
    const { polls } = await signedInPage(loginStart({ interval: 3 }), () => {
      if (fail) throw new Error("device authorization failed with 500");
      return { status: "authorized" };
    });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(text("login-state")).toBe("device authorization failed with 500");
    fail = false;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(polls()).toBe(2);
    expect(text("login-state")).toBe("Signed in to Quorvel.");
  });

  it("a new sign-in replaces the timer and drops the late answer of the old one", async () => {
    const pending: ((answer: unknown) => void)[] = [];
    const { page, native, polls } = await signedInPage(
      loginStart({ interval: 3 }),
      () => new Promise((resolve) => pending.push(resolve)),
    );
    await vi.advanceTimersByTimeAsync(3_000);
    expect(polls()).toBe(1);
    native.answer("begin_login", () => loginStart({ interval: 4, userCode: "NEW-CODE" }));
    await page.login.signIn();
    pending.shift()!({ status: "denied" });
    await settle();
    expect(text("login-state")).toBe("Authorize this device in your browser…");
    expect(page.state.loginTimer).not.toBeNull();

    await vi.advanceTimersByTimeAsync(4_000);
    expect(polls()).toBe(2);
    pending.shift()!({ status: "authorized" });
    await settle();
    expect(text("login-state")).toBe("Signed in to Quorvel.");
  });

  it.each([
    ["begin_login", "device authorization failed with 401: invalid client"],
    ["opener|open_url", "Not allowed to open URL"],
  ])("shows a failed %s and keeps the earlier polling", async (cmd, error) => {
    const { page, native, polls } = await signedInPage(loginStart({ interval: 3 }));
    const first = page.state.loginTimer;
    native.fail(cmd, error);
    await page.login.signIn();
    expect(text("login-state")).toBe(error);
    expect(page.state.loginTimer).toBe(first);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(polls()).toBe(1);
  });
});

describe("sync", () => {
  it("reports both counts and refreshes the status", async () => {
    const native = new FakeNative().answer("sync_pending", () => ({ synced: 0, pending: 0 }));
    await startPage(native);
    native.answer("get_status", () => status(true, 0, 0));
    native.calls = [];
    el("sync").click();
    await settle();
    expect(native.commands()).toEqual(["sync_pending", "get_status", "recent_jobs"]);
    expect(text("login-state")).toBe("Synced 0. 0 pending.");
  });

  it("shows a failed sync on the sign-in line", async () => {
    const native = new FakeNative().fail("sync_pending", "Not signed in to Quorvel yet");
    const page = await startPage(native);
    await page.login.syncNow();
    expect(text("login-state")).toBe("Not signed in to Quorvel yet");
  });
});
