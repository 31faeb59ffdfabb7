// One rule's document: its summary on a line that opens and closes the rest
// (the sections, and a link to the rule's page on the product's site, opened
// in the user's browser). Nothing shows until the document has arrived, nor
// for a rule without one or when it cannot be read. A document that arrives
// after another rule was chosen is dropped.

import { useEffect, useState } from "react";
import { commands, openInBrowser } from "../../bridge";
import type { RuleDoc } from "../../types";
import { RuleMarkdown } from "./RuleMarkdown";
import { rulePageUrl, ruleSiteHost } from "./ruleSite";

export function RuleHelp({ ruleId }: { ruleId: string }) {
  const [doc, setDoc] = useState<RuleDoc | null>(null);
  // Kept while the help stays on screen, also across rules.
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let current = true;
    setDoc(null);
    commands.ruleDoc(ruleId).then(
      (answer) => {
        if (current) setDoc(answer ?? null);
      },
      () => {
        // An unreadable document leaves the help hidden.
      },
    );
    return () => {
      current = false;
    };
  }, [ruleId]);

  if (!doc) return null;
  return (
    <div className={open ? "rule-help open" : "rule-help"}>
      <button type="button" className="rule-help-line" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="rule-help-arrow">{open ? "▾" : "▸"}</span>
        <span className="rule-help-summary">{doc.summary}</span>
        <span className="rule-help-toggle">{open ? "Less" : "What to do"}</span>
      </button>
      {open && (
        <div className="rule-help-body">
          {doc.sections.map((section, i) => (
            <section key={i}>
              <h4>{section.heading}</h4>
              <RuleMarkdown text={section.body} />
            </section>
          ))}
          <button
            type="button"
            className="link"
            onClick={() => {
              openInBrowser(rulePageUrl(doc.id)).catch(() => {
                // Not opening is not worth a message.
              });
            }}
          >
            Read this on {ruleSiteHost}
          </button>
        </div>
      )}
    </div>
  );
}
