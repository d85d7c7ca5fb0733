// A modal layer closes on a click beside its card; a click inside the card
// reaches the layer too, by bubbling, and must not close it.
export function closeOnLayer(close: () => void) {
  return (event: { target: EventTarget; currentTarget: EventTarget }) => {
    if (event.target === event.currentTarget) close();
  };
}
