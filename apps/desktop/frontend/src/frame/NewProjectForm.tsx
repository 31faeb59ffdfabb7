// The new-project form: one URL field with "Add" and "Cancel". The typed text
// goes through `normalizeStartUrl` here: text that names another scheme than
// http or https gets its message under the field and nothing is created. The
// text stays when adding fails, so the user can correct it and try again.

import { type FormEvent, useState } from "react";
import { normalizeStartUrl, StartUrlError } from "../format";

export interface NewProjectFormProps {
  /** Called with the normalised start URL, never with an empty one. */
  onSubmit: (startUrl: string) => void;
  onCancel: () => void;
}

export function NewProjectForm({ onSubmit, onCancel }: NewProjectFormProps) {
  const [error, setError] = useState<string | null>(null);

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const field = event.currentTarget.elements.namedItem("url") as HTMLInputElement;
    let startUrl: string;
    try {
      startUrl = normalizeStartUrl(field.value);
    } catch (e) {
      if (!(e instanceof StartUrlError)) throw e;
      setError(e.message);
      return;
    }
    setError(null);
    if (startUrl !== "") onSubmit(startUrl);
  }

  return (
    <form className="new-project-form" noValidate onSubmit={submit}>
      <input
        className="input"
        type="text"
        inputMode="url"
        name="url"
        defaultValue="https://"
        placeholder="https://www.example.com"
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        autoFocus
        aria-invalid={error !== null}
        onChange={() => setError(null)}
        onFocus={(e) => {
          const end = e.currentTarget.value.length;
          e.currentTarget.setSelectionRange(end, end);
        }}
      />
      {error && (
        <div className="form-error" role="alert">
          {error}
        </div>
      )}
      <div className="row">
        <button type="submit" className="btn btn-primary">
          Add
        </button>
        <button type="button" className="btn btn-ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
