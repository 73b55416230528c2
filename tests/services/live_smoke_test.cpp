// One round trip per server that scripts/services.sh starts, so a run proves all three are there.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <hiredis.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_env.h"

namespace {

TEST(LiveServers, MariaDbWriteAndReadBack) {
  const auto& s = testenv::Servers();
  MYSQL* m = mysql_init(nullptr);
  ASSERT_NE(m, nullptr);
  // No default database is given, so the login works before qor_smoke exists; the statements below
  // qualify the table name instead.
  ASSERT_NE(mysql_real_connect(m, s.mysqlHost.c_str(), s.adminUser.c_str(), s.adminPassword.c_str(), nullptr,
                               s.mysqlPort, nullptr, 0),
            nullptr)
      << "MariaDB not reachable: " << mysql_error(m);
  // A refused statement is recorded with its text and the server's error, and the test goes on.
  auto exec = [&](const char* sql) { EXPECT_EQ(mysql_query(m, sql), 0) << sql << ": " << mysql_error(m); };
  exec("CREATE DATABASE IF NOT EXISTS qor_smoke");
  exec("CREATE TABLE IF NOT EXISTS qor_smoke.t (k VARCHAR(32) PRIMARY KEY, v VARCHAR(64)) DEFAULT CHARSET=utf8");
  // REPLACE overwrites a row with the same primary key, so a table left by an interrupted run does
  // no harm.
  exec("REPLACE INTO qor_smoke.t VALUES ('probe', 'value-42')");
  ASSERT_EQ(mysql_query(m, "SELECT v FROM qor_smoke.t WHERE k='probe'"), 0) << mysql_error(m);
  // Fetches the whole result to the client. The row points into this result, so it is compared
  // before the result is freed.
  MYSQL_RES* r = mysql_store_result(m);
  ASSERT_NE(r, nullptr);
  MYSQL_ROW row = mysql_fetch_row(r);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "value-42");
  mysql_free_result(r);
  exec("DROP DATABASE qor_smoke");
  mysql_close(m);
}

TEST(LiveServers, RedisWriteAndReadBack) {
  const auto& s = testenv::Servers();
  // The 2 s limit applies to the connection and, through redisSetTimeout, to each command, so a
  // server that hangs cannot block the run.
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout(s.redisHost.c_str(), s.redisPort, tv);
  ASSERT_TRUE(c != nullptr && c->err == 0) << "Redis not reachable: " << (c ? c->errstr : "no context");
  redisSetTimeout(c, tv);
  // A server without a password answers AUTH with an error, so it is sent only when one is
  // configured. A login that a protected server refused shows at the SET, whose reply is then an
  // error and not a status.
  if (!s.redisPassword.empty()) {
    auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", s.redisPassword.c_str()));
    ASSERT_NE(a, nullptr);
    freeReplyObject(a);
  }
  auto* r = static_cast<redisReply*>(redisCommand(c, "SET %s %s", "qor:smoke", "value-42"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, REDIS_REPLY_STATUS);
  freeReplyObject(r);
  r = static_cast<redisReply*>(redisCommand(c, "GET %s", "qor:smoke"));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str, r->len), "value-42");
  freeReplyObject(r);
  freeReplyObject(redisCommand(c, "DEL %s", "qor:smoke"));
  redisFree(c);
}

TEST(LiveServers, RabbitMqPublishAndConsume) {
  const auto& s = testenv::Servers();
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  ASSERT_NE(sock, nullptr);
  // Used twice: as the limit for connecting and as the longest wait for the message.
  timeval tv{5, 0};
  ASSERT_EQ(amqp_socket_open_noblock(sock, s.brokerHost.c_str(), s.brokerPort, &tv), AMQP_STATUS_OK)
      << "RabbitMQ not reachable";
  amqp_rpc_reply_t login = amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, s.brokerUser.c_str(),
                                      s.brokerPassword.c_str());
  ASSERT_EQ(login.reply_type, AMQP_RESPONSE_NORMAL) << "broker login refused for the configured account";
  // The channel and queue calls do not return the broker's verdict in full; amqp_get_rpc_reply
  // gives it for the latest call, so it has to be asked before the next one.
  amqp_channel_open(conn, 1);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  const char* queue = "qor_smoke_test";
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 0, 0, 0, 1, amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  // A message left by an interrupted run would otherwise be delivered first.
  amqp_queue_purge(conn, 1, amqp_cstring_bytes(queue));
  const char* body = "value-42";
  // The empty exchange name is the default exchange, which routes by queue name. AMQP_STATUS_OK
  // says only that the message was sent; the consume below proves it arrived.
  ASSERT_EQ(amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, nullptr,
                               amqp_cstring_bytes(body)),
            AMQP_STATUS_OK);
  // The second flag turns acknowledgements off, so the delivery needs no reply from the test.
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_envelope_t env;
  amqp_maybe_release_buffers(conn);
  amqp_rpc_reply_t got = amqp_consume_message(conn, &env, &tv, 0);
  ASSERT_EQ(got.reply_type, AMQP_RESPONSE_NORMAL);
  // The body carries a length and no terminating zero, so the text is built from both. It is
  // copied before the envelope is destroyed.
  EXPECT_EQ(std::string(static_cast<char*>(env.message.body.bytes), env.message.body.len), body);
  amqp_destroy_envelope(&env);
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue), 0, 0);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

}  // namespace
