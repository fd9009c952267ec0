import * as Dialog from "@radix-ui/react-dialog";
import { useRef, useState } from "react";
import type { ReactNode } from "react";

export interface SheetDialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  text: ReactNode;
  error?: string;
  actions: ReactNode;
  locked?: boolean;
  children?: ReactNode;
}

// The control that each open sheet gives the focus back to when it closes.
const openers = new WeakMap<Element, HTMLElement | null>();

/** Where the focus is before a sheet opens. A button of another sheet that leads to this one
 *  stands for that sheet's opener: it is gone by the time this sheet closes. */
function focusOwner(): HTMLElement | null {
  const active = document.activeElement;
  const sheet = active?.closest(".sheet");
  if (sheet) return openers.get(sheet) ?? null;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

/** A modal bottom sheet. It never closes itself: `open` decides, `onClose` asks. It opens with the
 *  focus on its button marked `data-safe-choice` (the one that changes nothing), so an Enter
 *  pressed by habit never confirms what the sheet warns about, and gives the focus back to the
 *  control that opened it. */
export function SheetDialog({ open, onClose, title, text, error, actions, locked = false, children }: SheetDialogProps) {
  const content = useRef<HTMLDivElement>(null);
  // Read while rendering the change to open: the commit that shows this sheet may remove the
  // focused button (a sheet leading to the next), which would leave nothing to read later.
  const [seenOpen, setSeenOpen] = useState(false);
  const [opener, setOpener] = useState<HTMLElement | null>(null);
  if (open !== seenOpen) {
    setSeenOpen(open);
    if (open) setOpener(focusOwner());
  }

  const onOpenAutoFocus = (event: Event) => {
    if (content.current) openers.set(content.current, opener);
    const safe = content.current?.querySelector<HTMLElement>("[data-safe-choice]:not(:disabled)");
    if (safe) {
      event.preventDefault();
      safe.focus();
    }
  };

  const onCloseAutoFocus = (event: Event) => {
    // A sheet that took this one's place holds the focus already.
    if (document.querySelector(".sheet")) event.preventDefault();
    else if (opener?.isConnected) {
      event.preventDefault();
      opener.focus();
    }
  };

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && !locked) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content ref={content} className="sheet" onOpenAutoFocus={onOpenAutoFocus} onCloseAutoFocus={onCloseAutoFocus}>
          <Dialog.Title className="sheet-title">{title}</Dialog.Title>
          <Dialog.Description className="sheet-text">{text}</Dialog.Description>
          {children}
          {error ? (
            <p className="sheet-error" role="alert">
              {error}
            </p>
          ) : null}
          <div className="sheet-actions">{actions}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
