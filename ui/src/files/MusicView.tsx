// The music view: the audio files found here, played one after another.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, localFileAddress, quietly } from "../bridge";
import { Icon } from "../box/Icon";
import { failureText } from "../wording";
import { FILES_REFRESH_MS, MUSIC_LIMIT, asList, nextSong, songName, type GroupFile } from "./rules";

export function MusicView({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const [songs, setSongs] = useState<GroupFile[]>();
  const [playing, setPlaying] = useState<{ song: GroupFile; address: string }>();
  const [status, setStatus] = useState("");
  const songsRef = useRef<GroupFile[]>([]);
  songsRef.current = songs ?? [];

  useEffect(() => {
    if (!active) return;
    const load = () => invoke("get_group_files", { axis: "format", key: "audio", limit: MUSIC_LIMIT })
      .then((answer) => setSongs(asList<GroupFile>(answer)), () => setSongs((kept) => kept ?? []));
    load();
    const timer = setInterval(load, FILES_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active]);

  const play = (song: GroupFile) => {
    setStatus("");
    invoke("music_allow", { path: song.path }).then(
      () => setPlaying({ song, address: localFileAddress(song.path) }),
      (failure) => setStatus(failureText(failure)));
  };
  const ended = () => {
    const next = playing && nextSong(songsRef.current, playing.song.path);
    if (next) play(next);
    else setPlaying(undefined);
  };

  return (
    <div className="flex flex-col gap-4" data-music>
      <h1 className="text-[24px] font-semibold">{t("music.title")}</h1>
      {playing && (
        <div className="sticky top-0 flex items-center gap-3 bg-[var(--bg)] py-2" data-now-playing>
          <span>{songName(playing.song.name)}</span>
          <audio key={playing.address} src={playing.address} controls autoPlay aria-label={t("music.playing")} onEnded={ended} />
        </div>
      )}
      {status && <p role="status" className="text-sm" data-music-status>{status}</p>}
      {songs && <p className="text-sm">{songs.length ? t("music.count", { count: songs.length }) : t("music.none")}</p>}
      <ul className="flex flex-col">
        {(songs ?? []).map((song) => (
          <li key={song.path} className="group flex items-center gap-3 hover:bg-[var(--bg-hover)]" data-song={song.path}
            aria-current={playing?.song.path === song.path}>
            <button className="flex min-w-0 flex-1 items-center gap-3 text-left" onClick={() => play(song)}>
              <Icon name="microphone" />
              <span className="truncate">{songName(song.name)}</span>
              <span className="truncate font-mono text-xs text-[var(--fg-secondary)]">{song.shown}</span>
            </button>
            <button className="invisible text-xs group-hover:visible"
              onClick={() => quietly(invoke("show_in_finder", { path: song.path }))}>{t("files.reveal")}</button>
          </li>
        ))}
      </ul>
    </div>
  );
}
