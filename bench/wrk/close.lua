-- A new connection for every request: the server closes after each reply and wrk
-- reconnects. BENCH_WRK_DIR names the folder of report.lua.
wrk.headers["Connection"] = "close"
dofile((os.getenv("BENCH_WRK_DIR") or ".") .. "/report.lua")
