/*
 * Pairs a base class that owns one root view with a table that maps class names to factories for
 * such controllers. A factory receives the optional nib name and bundle, which the base keeps
 * unchanged for its subclass. The base calls neither loadView nor viewDidLoad itself, and a view
 * gets in only through setView.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quillora/platform/Bundle.h"
#include "quillora/platform/Views.h"

namespace quillora {

// A decoded interface archive: what a controller restores from one.
struct Coder {
    std::optional<std::string> nibName;
    std::optional<std::filesystem::path> bundlePath;
};

class ViewController {
  public:
    ViewController(std::optional<std::string> nibName, std::optional<Bundle> bundle)
        : nibName_(std::move(nibName)), bundle_(std::move(bundle)) {}
    virtual ~ViewController() = default;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    virtual void loadView() = 0;
    virtual void viewDidLoad() {}

    // Null until setView has run; the controller keeps ownership.
    RootView* view() const { return view_.get(); }
    const std::optional<std::string>& nibName() const { return nibName_; }
    const std::optional<Bundle>& nibBundle() const { return bundle_; }

  protected:
    // Destroys the view held before, so pointers taken earlier from view() dangle.
    void setView(std::unique_ptr<RootView> view) { view_ = std::move(view); }

  private:
    std::optional<std::string> nibName_;
    std::optional<Bundle> bundle_;
    std::unique_ptr<RootView> view_;
};

// Principal controller classes by the plain name that a manifest gives.
class ViewControllerRegistry {
  public:
    using Factory = std::function<std::shared_ptr<ViewController>(
        std::optional<std::string> nibName, std::optional<Bundle> bundle)>;
    void add(std::string className, Factory factory) {
        // A second add under the same name replaces the first factory.
        factories_[std::move(className)] = std::move(factory);
    }
    // The match is exact, case included; the pointer stays valid while the registry lives, since
    // map nodes do not move on later adds.
    const Factory* find(const std::string& className) const {
        auto it = factories_.find(className);
        return it == factories_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Factory> factories_;
};

}  // namespace quillora
