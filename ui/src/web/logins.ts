// The web view's logins: the row offering to keep a sign-in a page gave
// away, and filling the page from the vault, with the choice of login, one
// step-up proof and the hand-over to the passwords view when it is locked.
// The passwords themselves never come here: the application keeps and fills.
import { prove, type Wording } from "../passwords/rules";
import { CLOSED_PROMPT, StepUpAsk, type StepUpState } from "../passwords/stepUp";
import { vaultClient } from "../passwords/vaultClient";
import { failureText } from "../wording";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// A sign-in a page gave away, as "web-login-seen" tells it.
export interface Caught {
  username: string;
  site: string;
}

export interface FillChoice {
  id: string;
  name: string;
  username: string;
  // "exact": the login's address is this page's origin; else another address of the site.
  kind: string;
}

export interface FillAnswer {
  state: string;
  name: string;
  logins: FillChoice[];
}

export interface LoginsState {
  caught: Caught | null;
  choices: FillChoice[] | null;
  stepUp: StepUpState;
}

// The information and error lines, shared with the rest of the view.
export interface Lines {
  info(line: Wording | null): void;
  error(text: string | null): void;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object";

export function readCaught(payload: unknown): Caught | null {
  if (!isObject(payload) || typeof payload.site !== "string" || payload.site === "") return null;
  return { site: payload.site, username: text(payload.username) };
}

export function readFill(answer: unknown): FillAnswer {
  if (!isObject(answer)) return { state: "", name: "", logins: [] };
  const logins = Array.isArray(answer.logins) ? answer.logins : [];
  return {
    state: text(answer.state),
    name: text(answer.name),
    logins: logins.filter((l): l is Record<string, unknown> => isObject(l) && typeof l.id === "string" && l.id !== "")
      .map((l) => ({ id: l.id as string, name: text(l.name), username: text(l.username), kind: text(l.kind) })),
  };
}

// The words on a choice's button: its user name (else its name), and, for
// another address of the site, which login that is.
export function choiceLabel(choice: FillChoice, t: (key: string, values?: Record<string, unknown>) => string): string {
  const who = choice.username || choice.name;
  return choice.kind === "exact" ? who : `${who} · ${t("web.sameSite", { name: choice.name })}`;
}

// The line after web_keep_login answered anything but "locked".
export function keptLine(answer: unknown): Wording {
  const state = isObject(answer) ? text(answer.state) : "";
  const name = isObject(answer) ? text(answer.name) : "";
  if (state === "kept") return { key: "web.loginKept", values: { name } };
  if (state === "already-there") return { key: "web.loginAlready", values: { name } };
  if (state === "gone") return { key: "web.loginGone" };
  return { key: "web.loginRefused" };
}

export class WebLogins {
  private state: LoginsState = { caught: null, choices: null, stepUp: CLOSED_PROMPT };
  // The master-password card the view shows.
  readonly stepUp: StepUpAsk;
  private readonly vault;

  constructor(
    private readonly invoke: Invoke,
    private readonly lines: Lines,
    private readonly emit: (event: string) => Promise<void>,
    private readonly changed: (state: LoginsState) => void,
  ) {
    this.vault = vaultClient(invoke);
    this.stepUp = new StepUpAsk((password) => this.vault.reprove(password), (stepUp) => this.update({ stepUp }));
  }

  get current(): LoginsState {
    return this.state;
  }

  seen(payload: unknown): void {
    const caught = readCaught(payload);
    if (caught) this.update({ caught });
  }

  // A new address: the choices were for the page before.
  moved(): void {
    if (this.state.choices) this.update({ choices: null });
  }

  // `proved`: the proof was already asked for once, so a second "prove" is said, not asked again.
  async fill(id: string | null = null, proved = false): Promise<void> {
    this.lines.error(null);
    this.lines.info(null);
    let answer: FillAnswer;
    try {
      answer = readFill(await this.invoke("web_fill", { id }));
    } catch (failure) {
      this.lines.error(failureText(failure));
      return;
    }
    switch (answer.state) {
      case "filled":
        this.update({ choices: null });
        this.lines.info({ key: "web.filled", values: { name: answer.name } });
        return;
      case "choose":
        this.update({ choices: answer.logins });
        return;
      case "prove":
        if (proved || !(await this.proof())) this.lines.info({ key: "web.fill.prove" });
        else await this.fill(id, true);
        return;
      case "locked":
        this.unlockElsewhere();
        return;
      default:
        this.lines.info({ key: `web.fill.${answer.state}` });
    }
  }

  async keep(): Promise<void> {
    this.lines.error(null);
    let answer: unknown;
    try {
      answer = await this.invoke("web_keep_login");
    } catch (failure) {
      this.lines.error(failureText(failure));
      return;
    }
    // Locked: the row stays, to be kept once the vault is open.
    if (isObject(answer) && answer.state === "locked") {
      this.unlockElsewhere();
      return;
    }
    this.update({ caught: null });
    this.lines.info(keptLine(answer));
  }

  notNow(): void {
    this.update({ caught: null });
    this.invoke("web_drop_login").catch(() => undefined);
  }

  // True once proven; a failing proof shows its text.
  private async proof(): Promise<boolean> {
    try {
      const outcome = await prove("app", {
        biometricStatus: () => this.vault.biometricStatus().catch(() => null),
        reproveBiometric: () => this.vault.reproveBiometric(),
        askPassword: (kind) => this.stepUp.ask(kind),
        notice: () => undefined,
      });
      return outcome !== "refused";
    } catch (failure) {
      this.lines.error(failureText(failure));
      return false;
    }
  }

  private unlockElsewhere(): void {
    this.lines.info({ key: "web.vaultLocked" });
    this.emit("vault_unlock_requested").catch(() => undefined);
  }

  private update(change: Partial<LoginsState>): void {
    this.state = { ...this.state, ...change };
    this.changed(this.state);
  }
}
