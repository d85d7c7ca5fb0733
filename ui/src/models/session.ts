// The models view's data and its talk with the core, apart from drawing. Each
// load raises the generation, and so does leaving the view: an answer for an
// older generation, or one arriving while the view is not shown, is dropped.
import { askChoices, readAskModel, writeAskModel } from "../askModel";
import { invoke, quietly } from "../bridge";
import { failureText } from "../wording";
import {
  ENDPOINT_PREFIX, endpointIdOf, readEndpointId, readModelNames, readServers, readSignal,
  type Choice, type ServerHere, type Signal,
} from "./rules";

export interface ModelsState {
  // Null until the first list of choices came, for the spinner.
  choices: Choice[] | null;
  signals: Record<string, Signal>;
  servers: ServerHere[];
  selected: string;
}

export interface EndpointArgs {
  name: string;
  baseUrl: string;
  model: string;
  key: string | null;
}

export class ModelsSession {
  private state: ModelsState = { choices: null, signals: {}, servers: [], selected: readAskModel() };
  private generation = 0;
  private active = false;
  private closed = false;
  private readonly watchers = new Set<() => void>();

  // For useSyncExternalStore.
  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    this.generation++;
    if (active) this.reload();
  }

  close(): void {
    this.closed = true;
    this.active = false;
    this.generation++;
    this.watchers.clear();
  }

  // Shown again, or after an add or a remove; a hidden view loads on its next showing.
  reload(): void {
    if (!this.active || this.closed) return;
    const generation = ++this.generation;
    const current = () => generation === this.generation && this.active && !this.closed;
    this.update({ signals: {}, selected: readAskModel() });
    askChoices().catch(() => []).then((choices) => {
      if (!current()) return;
      this.update({ choices });
      for (const { id } of choices) {
        invoke("model_ping", { id }).then((answer) => {
          const signal = readSignal(answer);
          if (signal && current()) this.update({ signals: { ...this.state.signals, [id]: signal } });
        }, () => undefined);
      }
    });
    invoke("model_servers_here").then(
      (answer) => current() && this.update({ servers: readServers(answer) }),
      () => undefined,
    );
  }

  choose(id: string): void {
    this.select(id);
    // The core says which answerer the choice comes to; the bars stay.
    const generation = this.generation;
    askChoices().then(
      (choices) => generation === this.generation && this.active && !this.closed && this.update({ choices }),
      () => undefined,
    );
  }

  // Rejects with the core's words, which the forms show as they are.
  async addEndpoint(args: EndpointArgs, select: boolean): Promise<void> {
    let id: string;
    try {
      id = readEndpointId(await invoke("model_endpoint_add", { ...args }));
    } catch (failure) {
      throw new Error(failureText(failure));
    }
    if (select && id) this.select(ENDPOINT_PREFIX + id);
    this.reload();
  }

  async fetchModels(baseUrl: string, key: string): Promise<string[]> {
    try {
      return readModelNames(await invoke("model_list", { baseUrl, key, endpoint: null }));
    } catch (failure) {
      throw new Error(failureText(failure));
    }
  }

  // A server here has no key; a failed join changes nothing.
  joinServer(server: ServerHere, model: string): void {
    quietly(this.addEndpoint({ name: server.name, baseUrl: server.base_url, model, key: null }, true));
  }

  remove(choice: Choice): void {
    invoke("model_endpoint_remove", { id: endpointIdOf(choice.id) }).then(() => this.reload(), () => undefined);
  }

  private select(id: string): void {
    writeAskModel(id);
    this.update({ selected: id });
  }

  private update(change: Partial<ModelsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
