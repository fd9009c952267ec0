import * as Dialog from "@radix-ui/react-dialog";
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

/** A modal bottom sheet. It never closes itself: `open` decides, `onClose` asks. */
export function SheetDialog({ open, onClose, title, text, error, actions, locked = false, children }: SheetDialogProps) {
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && !locked) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="sheet">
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
