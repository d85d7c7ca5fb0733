// Names from outside (files, devices, people) as they may be drawn: without
// controls, bidirectional marks, embeddings, overrides and isolates, line and
// paragraph separators, or invisible format characters, so that
// "invoice\u202Efdp.exe" cannot show as "invoiceexe.pdf" and spill over the
// words beside it. The joiners stay: emoji sequences and Persian or Indic
// spelling need them. The same set as the core's velk_text::visible_name.
const HIDDEN_MARKS =
  /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b\u200e\u200f\u2028-\u202e\u2060-\u2064\u2066-\u206f\ufeff\ufff9-\ufffb]/g;

export const visibleName = (name: string) => name.replace(HIDDEN_MARKS, "");
