-- A hosting panel's data at scale, as an upgrade finds it: :rows rows in every main table
-- (users, customers, subscriptions, sites, domains, domain aliases, subdomains, DNS zones,
-- mailboxes, databases), one of each per customer, and 100 resellers holding every second
-- customer. Every row lives on server 1. The resellers' users sign in with the password of
-- the user :'login' (its hash is copied).
-- Usage: psql -v rows=1000000 -v login=bench-admin@example.com -f bench/million_seed.sql
\set ON_ERROR_STOP on
SET client_min_messages = warning;
SET synchronous_commit = off;
CREATE TEMP TABLE w AS SELECT ARRAY['baeckerei','autohaus','praxis','kanzlei','hotel','reisen','elektro','garten'] AS trade,
  ARRAY['hamburg','berlin','koeln','muenchen','bremen','dresden','leipzig','essen','bonn','kiel'] AS place;

INSERT INTO users (email, password, role, active, created_at, updated_at)
SELECT 'reseller' || g || '@bench.example', (SELECT password FROM users WHERE email = :'login'), 'reseller', true, now(), now()
FROM generate_series(1, 100) g;
INSERT INTO resellers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT u.id, 'Rvorname' || g, 'Rnachname' || g, 'Handel ' || g || ' GmbH', u.email, true, now(), now()
FROM generate_series(1, 100) g JOIN users u ON u.email = 'reseller' || g || '@bench.example';

-- Names as customers pick them: one of eight trades (a trade matches one row in eight), a
-- place and the row's number.
CREATE TEMP TABLE n AS
SELECT g, w.trade[g % 8 + 1] || '-' || w.place[g / 8 % 10 + 1] || g AS name, now() - g * interval '1 second' AS at
FROM generate_series(1, :rows) g, w;

INSERT INTO users (email, password, role, active, created_at, updated_at)
SELECT 'kunde' || g || '@bench.example', 'x', 'customer', true, at, at FROM n;
INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT u.id, CASE WHEN n.g % 2 = 0 THEN (SELECT min(id) FROM resellers) + n.g / 2 % 100 END, 'Vorname' || n.g,
       'Nachname' || n.g, initcap(split_part(n.name, '-', 1)) || ' ' || n.g || ' KG', u.email, true, n.at, n.at
FROM n JOIN users u ON u.email = 'kunde' || n.g || '@bench.example';
CREATE TEMP TABLE c AS SELECT n.*, cu.id AS customer_id FROM n JOIN customers cu ON cu.email = 'kunde' || n.g || '@bench.example';

INSERT INTO packages (name, created_at, updated_at) VALUES ('Bench', now(), now()) ON CONFLICT DO NOTHING;
INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, main_domain,
                           created_at, updated_at)
SELECT customer_id, (SELECT id FROM packages WHERE name = 'Bench'), 1, 'active', 'sub_' || g, '/var/www/sub_' || g,
       name || '.de', at, at FROM c;
CREATE TEMP TABLE s AS SELECT c.*, sub.id AS subscription_id FROM c JOIN subscriptions sub ON sub.linux_username = 'sub_' || c.g;
INSERT INTO sites (customer_id, subscription_id, server_id, linux_username, domain, document_root, created_at, updated_at)
SELECT customer_id, subscription_id, 1, 'web_' || g, name || '.de', 'public_html', at, at FROM s;
CREATE TEMP TABLE t AS SELECT s.*, si.id AS site_id FROM s JOIN sites si ON si.linux_username = 'web_' || s.g;
INSERT INTO domains (customer_id, subscription_id, site_id, name, created_at, updated_at)
SELECT customer_id, subscription_id, site_id, name || '.de', at, at FROM t;
CREATE TEMP TABLE d AS SELECT t.*, dm.id AS domain_id FROM t JOIN domains dm ON dm.name = t.name || '.de';
INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at)
SELECT domain_id, subscription_id, customer_id, name || '.com', at, at FROM d;
INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, document_root,
                        created_at, updated_at)
SELECT domain_id, site_id, subscription_id, customer_id, 'shop', 'shop.' || name || '.de', 'public_html', at, at FROM d;
INSERT INTO dns_zones (subscription_id, customer_id, server_id, zone_name, kind, created_at, updated_at)
SELECT subscription_id, customer_id, 1, name || '.de', 'Native', at, at FROM d;
INSERT INTO mailboxes (customer_id, subscription_id, email, domain, created_at, updated_at)
SELECT customer_id, subscription_id, 'info@' || name || '.de', name || '.de', at, at FROM d;
INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, updated_at)
SELECT subscription_id, customer_id, 1, replace(name, '-', '_') || '_db', replace(name, '-', '_') || '_u', 'sealed', at, at
FROM d;
