import { useEffect, useState } from "react";
import { gameIcon } from "../api";
import type { GameInfo } from "../types";

export function GameThumb({ game, small = false }: { game: GameInfo; small?: boolean }) {
  const [icon, setIcon] = useState<string | null>(null);
  const [imageFailed, setImageFailed] = useState(false);

  useEffect(() => {
    setIcon(null);
    if (!game.exePath) return;
    let current = true;
    gameIcon(game.id).then(
      (url) => {
        if (current) setIcon(url);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [game.id, game.exePath]);

  const size = small ? " small" : "";
  if (icon) {
    return (
      <div className={`thumb icon${size}`}>
        <img src={icon} alt="" draggable={false} />
      </div>
    );
  }
  if (game.image && !imageFailed) {
    return (
      <div className={`thumb logo${size}`}>
        <img src={game.image} alt="" draggable={false} onError={() => setImageFailed(true)} />
      </div>
    );
  }
  return (
    <div className={`thumb${size}`}>
      <span aria-hidden="true">{Array.from(game.name)[0] ?? ""}</span>
    </div>
  );
}
