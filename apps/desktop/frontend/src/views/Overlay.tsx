// The dimmed layer under the settings drawer and the export dialog. It closes
// its panel on the Escape key anywhere in the window and on a mouse press on
// the layer itself. A press, not a click: a text selection dragged out of a
// field ends its click on the layer, and must not close the panel.

import { type ReactNode, useEffect, useRef } from "react";
import "./overlays.css";

export interface OverlayProps {
  className: string;
  onClose: () => void;
  children: ReactNode;
}

export function Overlay({ className, onClose, children }: OverlayProps) {
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  }, [onClose]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div
      className={className}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      {children}
    </div>
  );
}
