// The new-project form: one URL field with "Add" and "Cancel". The text stays
// when adding fails, so the user can correct it and try again.

import type { FormEvent } from "react";

export interface NewProjectFormProps {
  onSubmit: (typed: string) => void;
  onCancel: () => void;
}

export function NewProjectForm({ onSubmit, onCancel }: NewProjectFormProps) {
  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const field = event.currentTarget.elements.namedItem("url") as HTMLInputElement;
    onSubmit(field.value);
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
        onFocus={(e) => {
          const end = e.currentTarget.value.length;
          e.currentTarget.setSelectionRange(end, end);
        }}
      />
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
