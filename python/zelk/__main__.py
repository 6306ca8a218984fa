"""``python -m zelk``: the command line (see ``zelk.cli``)."""

from .cli import main

raise SystemExit(main())
