# The fake agent as the panel host's agent (server id 1) for scripts/run.
# Needs pg.sh sourced, and from the caller: the bash array `pids`, `pgport`, DB_NAME and
# JWT_SECRET in the environment, and the private PostgreSQL socket under LOCAL_DIR/pgsock.

# _fake_agent_secret FILE: prints the secret kept in FILE, made once (mode 600).
_fake_agent_secret() {
  local f=$1
  [ -s "$f" ] || (umask 077 && openssl rand -hex 32 > "$f")
  chmod 600 "$f"
  cat "$f"
}

# _fake_agent_register LOCAL_DIR URL FINGERPRINT SEALED_TOKEN: waits until the schema has
# the servers table, then points server 1 at the fake agent (created when missing).
_fake_agent_register() {
  local local_dir=$1 url=$2 fp=$3 sealed=$4 tries=0
  local psql=(pg_psql "$local_dir/pgsock" "$pgport" -d "${DB_NAME:-hostdeck}")
  until [ "$("${psql[@]}" -tAc "SELECT to_regclass('public.servers') IS NOT NULL" 2>/dev/null)" = t ]; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || return 0
    sleep 1
  done
  "${psql[@]}" -v url="$url" -v fp="$fp" -v token="$sealed" -v host="$(hostname)" >/dev/null <<'SQL' ||
INSERT INTO servers (id, name, hostname, agent_url, agent_token, agent_tls_fingerprint, roles, active,
                     created_at, updated_at)
VALUES (1, 'panel', :'host', :'url', :'token', :'fp', 'standalone', true, now(), now())
ON CONFLICT (id) DO UPDATE SET agent_url = EXCLUDED.agent_url, agent_token = EXCLUDED.agent_token,
  agent_tls_fingerprint = EXCLUDED.agent_tls_fingerprint, active = true, updated_at = now();
SELECT setval(pg_get_serial_sequence('servers', 'id'), GREATEST((SELECT max(id) FROM servers), 1));
SQL
    { echo "fake agent: registering server 1 failed" >&2; return 0; }
  echo "fake agent registered as server 1 ($url)" >&2
}

# start_fake_agent BUILD_DIR LOCAL_DIR: what the agent holds is kept under LOCAL_DIR across restarts.
start_fake_agent() {
  local build=$1 local_dir=$2 port token sealed line url fp
  local port_file=$local_dir/fake-agent.port
  [ -s "$port_file" ] || pg_free_port > "$port_file"
  port=$(cat "$port_file")
  token=$(_fake_agent_secret "$local_dir/fake-agent.token")
  sealed=$(FAKE_AGENT_TOKEN=$token "$build/bin/fake-agent" seal)

  local out=$local_dir/fake-agent.out
  : > "$out"
  FAKE_AGENT_TOKEN=$token "$build/bin/fake-agent" --listen "127.0.0.1:$port" \
    --cert "$local_dir/fake-agent.crt" --key "$local_dir/fake-agent.key" --files "$local_dir/fake-agent-files" \
    --state "$local_dir/fake-agent-state" \
    > "$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    line=$(grep -m1 '"fake agent listening"' "$out" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    echo "fake agent did not start:" >&2
    cat "$out" >&2
    return 1
  fi
  url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' <<<"$line")
  fp=$(sed -E 's/.*"fingerprint":"([^"]*)".*/\1/' <<<"$line")
  echo "fake agent listening on $url" >&2
  _fake_agent_register "$local_dir" "$url" "$fp" "$sealed" &
  pids+=($!)
}
