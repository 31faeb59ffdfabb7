// A number input whose every change writes the typed text converted to a
// setting. The field keeps showing what was typed ("", "2.9") while that
// stands for the value it wrote, and shows the value itself when it was set
// from elsewhere (a speed preset).

import { useEffect, useState } from "react";

export interface NumberFieldProps {
  value: unknown;
  convert: (text: string) => number;
  onValue: (value: number) => void;
  min?: number;
}

function shown(value: unknown): string {
  return typeof value === "number" ? String(value) : "";
}

export function NumberField({ value, convert, onValue, min = 1 }: NumberFieldProps) {
  const [text, setText] = useState(() => shown(value));

  useEffect(() => {
    setText((typed) => (convert(typed) === value ? typed : shown(value)));
  }, [value, convert]);

  return (
    <input
      className="input"
      type="number"
      min={min}
      value={text}
      onChange={(event) => {
        setText(event.target.value);
        onValue(convert(event.target.value));
      }}
    />
  );
}
