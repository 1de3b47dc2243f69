#pragma once
// The central server on its loop in a thread of its own, for the tests that talk to it over
// loopback.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "central/service/central_service.h"

namespace kord::testing {

class RunningService {
 public:
  // settings (and audit, when given) must outlive the service. before_run is given the loop
  // before it runs, to set timers of the test's own.
  RunningService(const KordSettings& settings, ServerOptions options, AuditTrail* audit = nullptr,
                 const std::function<void(EventLoop&)>& before_run = {})
      : service_(std::make_unique<CentralService>(settings, std::move(options), audit)),
        port_(service_->server().listening_port()),
        tls_port_(service_->server().tls_listening_port()) {
    if (before_run) before_run(service_->server().loop());
    thread_ = std::thread([this] { service_->run(&stop_); });
  }
  ~RunningService() {
    stop_ = true;
    thread_.join();
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }

 private:
  std::unique_ptr<CentralService> service_;
  int port_;
  int tls_port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kord::testing
