from pelmo.cli import main

raise SystemExit(main())
