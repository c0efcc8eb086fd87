#pragma once
// The view of a loaned sample handed to Python.
#include <memory>

#include "vek/kel/ps/Subscriber.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// Deleter of a loan view: never frees the lent entity, which stays the loan's.
// It holds a share of the loan, so a view kept by Python (or copied into a
// filter) can never point into a loan that has been destroyed.
struct noOpDeleter {
  std::shared_ptr<const void> loan;

  template <class T>
  void operator()(T* /*lent*/) const noexcept {}
};

// The lent entity of a loan as a shared pointer that does not own it; empty
// when the loan lends nothing.
template <class T>
std::shared_ptr<T> loanView(const std::shared_ptr<vek::kel::ps::LoanedDataEntity<T>>& loan) {
  T* lent = loan->getData();
  if (lent == nullptr) return nullptr;
  return std::shared_ptr<T>(lent, noOpDeleter{loan});
}

}  // namespace kelbind
