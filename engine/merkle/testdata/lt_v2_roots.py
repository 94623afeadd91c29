#!/usr/bin/env python3
"""Prints the BitTorrent v2 pieces root and piece layer that libtorrent computes for files.

usage: lt_v2_roots.py PIECE_LENGTH FILE...
For each file, one line: "<base name> <pieces root hex> <piece layer hex or ->".
"""
import os
import sys

import libtorrent as lt


def main():
    piece_length = int(sys.argv[1])
    for path in sys.argv[2:]:
        fs = lt.file_storage()
        lt.add_files(fs, path)
        ct = lt.create_torrent(fs, piece_length, lt.create_torrent.v2_only)
        lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(path)))
        t = ct.generate()
        name = os.path.basename(path).encode()
        entry = t[b"info"][b"file tree"][name][b""]
        root = entry[b"pieces root"]
        layer = t.get(b"piece layers", {}).get(root, b"")
        print(name.decode(), root.hex(), layer.hex() or "-")


if __name__ == "__main__":
    main()
