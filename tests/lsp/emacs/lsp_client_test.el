;;; lsp_client_test.el --- eglot against plexac-lsp and plexa-devserver  -*- lexical-binding: t -*-

;; Emacs's eglot client against plexac-lsp and plexa-devserver on a copy of
;; the sample project. Run by run_emacs_test.sh:
;;   emacs --batch -q -l lsp_client_test.el
;; with plexac-lsp on PATH, PLEXA_PROJECT (the copy of examples/, also the
;; working folder), PLEXA_PORT (the emulator's port) and PLEXA_README (the
;; README whose Emacs set-up is used) in the environment.
;; Ends Emacs with 0 when every check passed, 1 otherwise.
;;
;; A batch Emacs has no command loop, so the test runs `post-command-hook'
;; where an interactive Emacs would run it after a command: that is where
;; `eglot-ensure' connects.

(require 'cl-lib)
(require 'subr-x)
(require 'flymake)

(defvar plexa-test-project (or (getenv "PLEXA_PROJECT") (error "PLEXA_PROJECT is not set")))
(defvar plexa-test-failures 0)

(defun plexa-test-say (text)
  (princ (concat text "\n") #'external-debugging-output))

(defun plexa-test-check (ok what)
  (if ok
      (plexa-test-say (concat "ok: " what))
    (setq plexa-test-failures (1+ plexa-test-failures))
    (plexa-test-say (concat "FAIL: " what)))
  ok)

(defun plexa-test-finish ()
  ;; On failure, the end of what went between eglot and the server.
  (when-let* (((> plexa-test-failures 0))
              (server plexa-test-server)
              (events (jsonrpc-events-buffer server))
              ((buffer-live-p events)))
    (with-current-buffer events
      (goto-char (point-max))
      (forward-line -60)
      (plexa-test-say (buffer-substring-no-properties (point) (point-max)))))
  (plexa-test-say (if (= plexa-test-failures 0) "all checks passed"
                    (format "%d checks failed" plexa-test-failures)))
  (kill-emacs (if (= plexa-test-failures 0) 0 1)))

;; Never hang: a test that takes longer than this has failed.
(run-with-timer 150 nil (lambda ()
                          (plexa-test-say "FAIL: time limit reached")
                          (kill-emacs 2)))

;; Every publishDiagnostics is counted per file after eglot has handled it,
;; so that each save can wait for its own answer; messages shown to the user
;; are kept. eglot itself is loaded the way an init file gets it: by
;; `eglot-ensure', its autoload, when the first source is opened.
(defvar plexa-test-published (make-hash-table :test #'equal))
(defvar plexa-test-shown nil)
(defvar plexa-test-server nil)
(with-eval-after-load 'eglot
  (cl-defmethod eglot-handle-notification :after
    (_server (_method (eql textDocument/publishDiagnostics)) &key uri &allow-other-keys)
    (let ((file (file-truename (eglot--uri-to-path uri))))
      (puthash file (1+ (gethash file plexa-test-published 0)) plexa-test-published)))
  (cl-defmethod eglot-handle-notification :before
    (_server (_method (eql window/showMessage)) &key message &allow-other-keys)
    (push message plexa-test-shown)))

(defun plexa-test-wait (what predicate &optional seconds)
  "Waits at most SECONDS (30) for PREDICATE, serving the server meanwhile."
  (or (with-timeout ((or seconds 30) nil)
        (while (not (funcall predicate))
          (accept-process-output nil 0.05))
        t)
      (progn (plexa-test-say (concat "gave up waiting for " what)) nil)))

(defun plexa-test-wait-published (buffer n)
  (let ((file (file-truename (buffer-file-name buffer))))
    (plexa-test-wait (format "publication %d for %s" n file)
                     (lambda () (>= (gethash file plexa-test-published 0) n)))))

;; The packages, eglot among them, are activated as Emacs's start-up does
;; before it reads an init file (a batch Emacs reads none); then the set-up,
;; the README's own block with the emulator's port, is evaluated.
(package-activate-all)
(let* ((readme (with-temp-buffer
                 (insert-file-contents (getenv "PLEXA_README"))
                 (buffer-string)))
       (start (string-match "^## plexac-lsp, diagnostics in the editor$" readme))
       (block (and start
                   (string-match "^```elisp\n\\(\\(?:.\\|\n\\)*?\n\\)```$" readme start)
                   (match-string 1 readme))))
  (unless (plexa-test-check block "the README holds the Emacs set-up")
    (plexa-test-finish))
  (let ((port (format ":port \"%s\"" (getenv "PLEXA_PORT")))
        (count 0))
    (setq block (replace-regexp-in-string
                 ":port \"7890\"" (lambda (_) (setq count (1+ count)) port) block t t))
    (plexa-test-check (= count 1) "the set-up names the port once"))
  (with-temp-buffer
    (insert block)
    (goto-char (point-min))
    (condition-case nil
        (while t (eval (read (current-buffer)) t))
      (end-of-file nil))))

(defun plexa-test-command (command function)
  "Runs FUNCTION as the command loop runs COMMAND, `post-command-hook' included."
  (let* ((this-command command)
         (value (funcall function)))
    (run-hooks 'post-command-hook)
    value))

(defun plexa-test-open (name)
  "Visits source NAME with `find-file', then moves the cursor: the first command
connects eglot and the next one starts flymake's first check."
  (prog1 (plexa-test-command 'find-file
                             (lambda () (find-file (expand-file-name (concat "src/" name) plexa-test-project))))
    (plexa-test-command 'next-line #'ignore)))

(defun plexa-test-diagnostics (buffer)
  "BUFFER's flymake diagnostics as (LINE COLUMN TYPE TEXT), lines and columns 1-based."
  (with-current-buffer buffer
    (mapcar (lambda (d)
              (save-excursion
                (goto-char (flymake-diagnostic-beg d))
                (list (line-number-at-pos) (1+ (current-column))
                      (flymake-diagnostic-type d) (flymake-diagnostic-text d))))
            (flymake-diagnostics))))

(defun plexa-test-one-at (buffer line column type text what)
  "Checks that BUFFER has one diagnostic, of TYPE at LINE (and COLUMN unless nil), with TEXT."
  (let* ((diags (plexa-test-diagnostics buffer))
         (d (car diags)))
    (plexa-test-check (and (= (length diags) 1)
                           (equal (nth 0 d) line) (or (null column) (equal (nth 1 d) column))
                           (eq (nth 2 d) type)
                           (string-prefix-p "plexac: " (nth 3 d))
                           (string-search text (nth 3 d)))
                      (format "%s %S" what diags))))

(defun plexa-test-save ()
  (let ((inhibit-message t))
    (save-buffer)))

;; Open Report.prw: the unclosed If is reported at line 12, column 1.
(defvar plexa-test-report (plexa-test-open "Report.prw"))
(unless (plexa-test-check (and (eq major-mode 'plexa-mode) (featurep 'eglot) (eglot-current-server))
                          "opening a source starts plexac-lsp")
  (plexa-test-finish))
(setq plexa-test-server (eglot-current-server))
(plexa-test-check (plexa-test-wait-published plexa-test-report 1) "Report.prw: diagnostics after opening")
(plexa-test-one-at plexa-test-report 12 1 'eglot-error "NEXT closes a IF block opened in line 10"
                   "Report.prw: the error at line 12, column 1")

;; Close the block and save: the diagnostics clear.
(with-current-buffer plexa-test-report
  (goto-char (point-min))
  (forward-line 11)
  (insert "      EndIf\n")
  (plexa-test-save))
(plexa-test-check (plexa-test-wait-published plexa-test-report 2) "Report.prw: diagnostics after the fix is saved")
(let ((diags (plexa-test-diagnostics plexa-test-report)))
  (plexa-test-check (null diags) (format "Report.prw: no diagnostics once fixed %S" diags)))

;; Break it again and save: the error is back.
(with-current-buffer plexa-test-report
  (goto-char (point-min))
  (forward-line 11)
  (delete-region (point) (line-beginning-position 2))
  (plexa-test-save))
(plexa-test-check (plexa-test-wait-published plexa-test-report 3) "Report.prw: diagnostics after breaking it again")
(plexa-test-one-at plexa-test-report 12 1 'eglot-error "NEXT closes a IF block opened in line 10"
                   "Report.prw: the error at line 12, column 1")

;; Customer.prw, on the same server, gets its warning at line 7.
(defvar plexa-test-customer (plexa-test-open "Customer.prw"))
(plexa-test-check (eq (eglot-current-server) plexa-test-server) "Customer.prw: the same plexac-lsp")
(plexa-test-check (plexa-test-wait-published plexa-test-customer 1) "Customer.prw: diagnostics after opening")
(plexa-test-one-at plexa-test-customer 7 nil 'eglot-warning "cUnused"
                   "Customer.prw: the warning at line 7")
(plexa-test-check (null plexa-test-shown)
                  (format "no message shown to the user: %S" plexa-test-shown))

;; shutdown and exit: the server answers the shutdown request and ends. (eglot
;; kills the process right after sending exit, so its exit status says nothing.)
(let ((process (jsonrpc--process plexa-test-server))
      (failure nil))
  (condition-case err
      (eglot-shutdown plexa-test-server nil 10 t)
    (error (setq failure err)))
  (plexa-test-check (null failure) (format "plexac-lsp answers shutdown: %S" failure))
  (plexa-test-check (plexa-test-wait "plexac-lsp to end" (lambda () (not (process-live-p process))) 20)
                    "plexac-lsp has ended after shutdown and exit"))
(plexa-test-finish)

;;; lsp_client_test.el ends here
