#pragma once
// What the engine's dialog tests share: the engine started for each test with the dialogs
// uninstalled after it, and an action run on the next modal dialog once it is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "engine/Engine.h"
#include "engine/KvEditDialogs.h"

namespace {

class EngineDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override {
    SetEditDialogs(nullptr);
    EngineExit();
  }
};

// Runs `act` on the modal dialog once it is shown.
inline void OnModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start(20);
}

}  // namespace
