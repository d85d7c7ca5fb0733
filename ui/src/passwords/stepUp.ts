// The master-password card behind a step-up: every caller waiting on a proof
// shares one open card and its outcome. The passwords view and the web view
// each hold one, since either may need a proof while the other is hidden.
import { STEP_UP_WRONG_KEY, canConfirmStepUp, type ProofKind } from "./rules";

export interface StepUpState {
  open: boolean;
  kind: ProofKind;
  password: string;
  busy: boolean;
  error: { key: string } | null;
}

export const CLOSED_PROMPT: StepUpState = { open: false, kind: "app", password: "", busy: false, error: null };

// What the card's buttons call.
export interface StepUpControls {
  typeStepUp(password: string): void;
  confirmStepUp(): Promise<void>;
  cancelStepUp(): void;
}

export class StepUpAsk implements StepUpControls {
  private state: StepUpState = CLOSED_PROMPT;
  private waiting: ((outcome: "password" | "refused") => void)[] = [];

  constructor(
    private readonly reprove: (masterPassword: string) => Promise<void>,
    private readonly changed: (state: StepUpState) => void,
  ) {}

  get current(): StepUpState {
    return this.state;
  }

  // Opens the card, or joins the one already open.
  ask(kind: ProofKind): Promise<"password" | "refused"> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      if (!this.state.open) this.update({ ...CLOSED_PROMPT, open: true, kind });
    });
  }

  typeStepUp(password: string): void {
    this.update({ ...this.state, password });
  }

  async confirmStepUp(): Promise<void> {
    const prompt = this.state;
    if (!prompt.open || !canConfirmStepUp(prompt.password, prompt.busy)) return;
    this.update({ ...prompt, busy: true, error: null });
    try {
      await this.reprove(prompt.password);
      this.settle("password");
    } catch {
      this.update({ ...this.state, busy: false, error: { key: STEP_UP_WRONG_KEY } });
    }
  }

  cancelStepUp(): void {
    this.settle("refused");
  }

  private settle(outcome: "password" | "refused"): void {
    const waiting = this.waiting.splice(0);
    this.update(CLOSED_PROMPT);
    for (const resolve of waiting) resolve(outcome);
  }

  private update(state: StepUpState): void {
    this.state = state;
    this.changed(state);
  }
}
