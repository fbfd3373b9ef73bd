// Lines handed to the log from worker threads.
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace WindowTest;

namespace {

TEST_F(WindowFixture, ThreadsLogInBackgroundAndWaitUntilTheLineIsIn) {
  auto form = MakeWindow(true);
  const int header = form->LogCount();
  constexpr int cWorkers = 3, cLinesEach = 200;
  std::atomic<int> returned[cWorkers] = {};
  std::vector<std::thread> workers;
  for (int w = 0; w < cWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < cLinesEach; ++i) {
        form->LogInBackgroundThread("worker " + std::to_string(w) + " line " + std::to_string(i));
        returned[w].store(i + 1, std::memory_order_release);
      }
    });

  // A call returns only once its line is in: whatever the workers have got
  // back is always in the log already.
  bool ahead = false;
  ASSERT_TRUE(PumpUntil([&] {
    int back = 0;
    for (auto& r : returned) back += r.load(std::memory_order_acquire);
    if (form->LogCount() - header < back) ahead = true;
    return back == cWorkers * cLinesEach;
  }));
  for (auto& t : workers) t.join();
  EXPECT_FALSE(ahead);

  std::vector<std::string> log = form->LogLines();
  ASSERT_EQ(static_cast<int>(log.size()), header + cWorkers * cLinesEach);
  // Each worker's lines keep their order.
  int next[cWorkers] = {};
  for (size_t i = header; i < log.size(); ++i) {
    int w = log[i][7] - '0';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, cWorkers);
    EXPECT_EQ(log[i], "worker " + std::to_string(w) + " line " + std::to_string(next[w]++));
  }
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  ASSERT_TRUE(gtk_tree_selection_get_selected(gtk_tree_view_get_selection(form->lstLog->gobj()), &model, &iter));
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  EXPECT_EQ(gtk_tree_path_get_indices(path)[0], static_cast<int>(log.size()) - 1);
  gtk_tree_path_free(path);
}

}  // namespace
