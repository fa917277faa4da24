// Physical keys the host injects, by KeyboardEvent.code: the layout of the
// browser's keyboard does not matter, the host's layout decides the character.
const named = [
  "Escape", "Tab", "CapsLock", "Space", "Enter", "Backspace", "Delete", "Insert", "Home", "End",
  "PageUp", "PageDown", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
  "ContextMenu", "NumLock", "ScrollLock", "PrintScreen", "Pause",
  "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote",
  "Comma", "Period", "Slash", "IntlBackslash",
  "NumpadMultiply", "NumpadAdd", "NumpadSubtract", "NumpadDecimal", "NumpadDivide", "NumpadEnter",
];

export const KEY_CODES = new Set(named);
for (let c = 65; c <= 90; c++) KEY_CODES.add("Key" + String.fromCharCode(c));
for (let d = 0; d <= 9; d++) {
  KEY_CODES.add("Digit" + d);
  KEY_CODES.add("Numpad" + d);
}
for (let f = 1; f <= 12; f++) KEY_CODES.add("F" + f);

export const MODIFIER_CODES = new Set([
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
]);
