// The core object and the two message handlers of start-up and shut-down.
//
// The core is the task thread together with what the front end starts and
// stops with it: the socket pool and the list of connects in flight (made by
// start, deleted by shutdown), the word filter search results pass through,
// and the time the client started.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/net/MessageQ.h"
#include "core/net/TaskThread.h"
#include "core/search/FilterMaster.h"
#include "i4min/threads/linux/linux_threads.h"
#include "i4min/time/time.h"

class CoreUI;
class PendingConnectList;
class STSocketPool;

class Core : public TaskThread {
 public:
  // The task thread (not started), an empty word filter, the time now.
  Core();
  // Deletes the pool and the connect list if shutdown did not and the task
  // thread has stopped.
  ~Core() override;

  // Registers the filter reload (and the interpreter's command lines when
  // there is an interpreter), takes the start time, loads "pref.met",
  // installs the network protocol with the configured proxy, loads the word
  // filter, makes the socket pool and the connect list, queues the pool and
  // the message queue as the first tasks and starts the task thread; the
  // start-up message is waited for anew (FclcHandler::rearm). Main thread,
  // again only after shutdown.
  void start() override;
  // Stops the task thread and waits until it has ended. Main thread.
  void stopThread();
  // Wakes the task thread from its sleep and its socket pool from its wait
  // for readiness, so that a pass runs at once. Any thread; the pool is
  // reached only between start and shutdown.
  void wake() override;
  // Saves "pref.met", takes every task off the thread (TaskThread::
  // clearTasks) and deletes the connect list, then the socket pool. Main
  // thread, after stopThread.
  void shutdown();
  // Loads the filter file named by the settings into the word filter again.
  // Any thread.
  void reloadFilters();
  // Run for the shut-down message; nothing to do.
  void stopHook() {}
  // Takes the working directory (without a trailing "/") as the settings'
  // base directory and loads the user-interface description: the "uiPath"
  // setting followed by "ui.xml", or, when that is empty or cannot be
  // opened, "<base>\skins\default\ui.xml". A missing description leaves the
  // built-in texts silently; one that does not parse prints "XML Error ..."
  // on standard output and leaves them too. Main thread, before start.
  void loadUiDescription();
  // Binds the core's event interface (coreUI).
  void setCoreUI(CoreUI* ui);

  // Connections of the socket pool (0 without a pool). Any thread.
  int32_t connectionCount() const;
  // Null before start and after shutdown.
  STSocketPool* socketPool() const { return socketPool_; }
  PendingConnectList* pendingConnects() const { return pendingConnects_; }
  FilterMaster& filter() { return filter_; }
  const i4_time_stamp& startTime() const { return startTime_; }

 private:
  // Written by the main thread only while no other thread uses the core.
  STSocketPool* socketPool_ = nullptr;
  PendingConnectList* pendingConnects_ = nullptr;
  FilterMaster filter_;
  i4_time_stamp startTime_;
};

// Reloads the word filter for IMSG_RELOADFILTERS.
class CoreHandler : public MessageHandler {
 public:
  void registerWith(MessageQ& queue);
  void handleMessage(MessageQ::Message* message) override;
};

// The start-up and shut-down messages (IMSG_STARTUP, IMSG_SHUTDOWN).
class FclcHandler : public MessageHandler {
 public:
  void registerWith(MessageQ& queue);
  // Start-up: filter reload, the transfer side's load, the overlay's own
  // location text, the remote-control settings, then CoreUI::coreStarted;
  // the end is signalled to waitForStartup, also when a step raised.
  // Shut-down: the stop hook, the transfer side's save, the overlay's
  // stopLink and the remote-control settings back into the settings record.
  // Task thread.
  void handleMessage(MessageQ::Message* message) override;
  // Blocks until the start-up message has been handled. Main thread.
  void waitForStartup();
  // Whether the start-up message has been handled.
  bool started() const { return started_; }
  // Forgets a start-up handled before (a run of the core started earlier in
  // this process): waitForStartup waits for the next one. Main thread,
  // before that start-up message is posted.
  void rearm() { started_ = false; }

 private:
  i4_event_class startedEvent_;
  std::atomic<bool> started_{false};
};

extern Core core;
extern CoreHandler coreHandler;
extern FclcHandler fclcHandler;
